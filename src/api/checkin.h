#pragma once
// The process-wide table of task states reported at check-in. Tasks record
// "Started", "OK", "Error", "Warn" and "Exited"; an "Exited" report becomes
// "ExitedOK", "ExitedWarn" or "Exited" depending on the task's previous state.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv::api {

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

void Update(const std::string& task, const std::string& status, const std::string& event);
// A copy of every task entry (no particular order).
std::vector<AgentTaskStatus> Tasks();
// The table entry of one task, or an empty one.
AgentTaskStatus TaskStatus(const std::string& task);

// TODO(checkin): Setup, Send, SendLoop and SendStartupEvent land with the API client.

}  // namespace qv::api
