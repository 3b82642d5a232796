#pragma once
// What a long-lived task reports about itself to the check-in table. The
// table turns an exit into ExitedOK, ExitedWarn or Exited by the state
// before it; TaskStateText gives the texts the backend reads.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

enum class TaskState : uint8_t { kNone, kStarted, kOK, kWarn, kError, kExited, kExitedOK, kExitedWarn };

constexpr std::string_view TaskStateText(TaskState s) {
  switch (s) {
    case TaskState::kNone: return "";
    case TaskState::kStarted: return "Started";
    case TaskState::kOK: return "OK";
    case TaskState::kWarn: return "Warn";
    case TaskState::kError: return "Error";
    case TaskState::kExited: return "Exited";
    case TaskState::kExitedOK: return "ExitedOK";
    case TaskState::kExitedWarn: return "ExitedWarn";
  }
  return "";
}

// Reports a task's state (task, state, event text) to whoever keeps the
// table: the owner of the threads hands this to the tasks it starts.
using TaskStatusFn = std::function<void(const std::string&, TaskState, const std::string&)>;

}  // namespace qv
