#include "api/checkin.h"

#include <map>

#include "telemetry/telemetry.h"

namespace qv::api {

namespace {
std::mutex mux;
std::map<std::string, AgentTaskStatus>& table() {
  static auto* t = new std::map<std::string, AgentTaskStatus>();
  return *t;
}
}  // namespace

void Update(const std::string& task, const std::string& status, const std::string& event) {
  std::lock_guard<std::mutex> lock(mux);
  std::string prev;
  if (auto it = table().find(task); it != table().end()) prev = it->second.Status;
  std::string st = status;
  if (status == "Exited") {
    if (prev.empty() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
      st = "ExitedOK";
    } else if (prev == "Warn" || prev == "ExitedWarn") {
      st = "ExitedWarn";
    }
  }
  table()[task] = {task, st, event, telemetry::TsNow()};
}

std::vector<AgentTaskStatus> Tasks() {
  std::lock_guard<std::mutex> lock(mux);
  std::vector<AgentTaskStatus> out;
  for (const auto& [n, t] : table()) out.push_back(t);
  return out;
}

AgentTaskStatus TaskStatus(const std::string& task) {
  std::lock_guard<std::mutex> lock(mux);
  auto it = table().find(task);
  return it == table().end() ? AgentTaskStatus{} : it->second;
}

}  // namespace qv::api
