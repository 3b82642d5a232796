#include "api/checkin.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include "api/client.h"
#include "log/log.h"

namespace qv::api {

namespace {
std::mutex mux;
std::map<std::string, AgentTaskStatus>& table() {
  static auto* t = new std::map<std::string, AgentTaskStatus>();
  return *t;
}
// Each task's last state, beside its entry.
std::map<std::string, TaskState>& states() {
  static auto* t = new std::map<std::string, TaskState>();
  return *t;
}
AgentStatus checkinData;
Client* apiClient = nullptr;
std::string agentName;

std::string UTCText(telemetry::Ts ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}
}  // namespace

void Update(const std::string& task, TaskState state, const std::string& event) {
  std::lock_guard<std::mutex> lock(mux);
  TaskState& prev = states()[task];
  TaskState st = state;
  if (state == TaskState::kExited) {
    switch (prev) {
      case TaskState::kNone:
      case TaskState::kOK:
      case TaskState::kStarted:
      case TaskState::kExitedOK: st = TaskState::kExitedOK; break;
      case TaskState::kWarn:
      case TaskState::kExitedWarn: st = TaskState::kExitedWarn; break;
      default: break;
    }
  }
  prev = st;
  table()[task] = {task, std::string(TaskStateText(st)), event, telemetry::TsNow()};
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

void Setup(const std::string& name, const std::string& version, const std::string& buildInfo,
           Client* client) {
  std::lock_guard<std::mutex> lock(mux);
  agentName = name;
  apiClient = client;
  checkinData = AgentStatus{};
  checkinData.Pid = getpid();
  checkinData.Version = version;
  checkinData.Started = telemetry::TsNow();
  const size_t sp = buildInfo.rfind(' ');
  if (sp != std::string::npos && sp != 0) checkinData.Sha = buildInfo.substr(sp + 1);
}

AgentStatus SetupStatus() {
  std::lock_guard<std::mutex> lock(mux);
  return checkinData;
}

void Send(uint64_t hostId) {
  AgentStatus status;
  Client* client;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mux);
    status = checkinData;
    for (const auto& [n, t] : table()) status.Tasks.push_back(t);
    client = apiClient;
    name = agentName;
  }
  if (!client) return;
  ApiResponse resp;
  Error err = client->Agents.CheckIn(hostId, name, status, &resp);
  if (err) {
    static log::Repeats repeats;
    uint64_t held = 0;
    if (repeats.Take(&held)) log::Warnln("checkin failed:", err.Text() + log::HeldBackText(held));
  } else if (resp.arrived && resp.StatusCode != 200) {
    log::Println("checkin failed with http status", resp.StatusCode, resp.Status);
  } else {
    log::Println("checkin OK");
  }
}

telemetry::Ts NextCheckpoint(telemetry::Ts now, uint64_t hostId) {
  const auto entropy = static_cast<uint32_t>(hostId);
  return telemetry::RandomlyWithin(telemetry::Ceil(now, 60), 60, &entropy);
}

void SendLoop(uint64_t hostId, Channel<Ticker::Time>& tick,
              const std::function<telemetry::Ts()>& now) {
  telemetry::Ts nextCheckpoint = 0;
  while (auto t = tick.Recv()) {
    if (nextCheckpoint != 0 && telemetry::FromTime(*t) < nextCheckpoint) continue;
    Send(hostId);
    nextCheckpoint = NextCheckpoint(now(), hostId);
    log::Debugln("\tCheckin done! Go again at", UTCText(nextCheckpoint));
  }
}

void SendStartupEvent(Client* client, uint64_t hostId, const std::string& name,
                      const std::string& version) {
  Event e;
  e.Start = static_cast<uint32_t>(std::time(nullptr));
  e.UUID = telemetry::Rand();
  e.Host = hostId;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = name + " starting version " + version;
  if (client->Events.Create(e)) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

}  // namespace qv::api
