#pragma once
// The process-wide table of task states reported at check-in, and the
// check-in itself. Tasks record Started, OK, Error, Warn and Exited; an
// exit becomes ExitedOK, ExitedWarn or Exited depending on the task's
// previous state. The table keeps the states and sends their texts
// ("Started", "ExitedOK", ...). About once a minute, at a second
// of the minute fixed by the host id, the agent sends its status with the
// whole table; at start-up it also sends one "Agent Startup" event.
//
// Thread-safety: every function may be called from any thread. One lock
// guards the table; requests run outside it, so reporting tasks never wait
// for the network.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/channel.h"
#include "core/task_state.h"
#include "core/ticker.h"
#include "telemetry/telemetry.h"

namespace qv::api {

class Client;

void Update(const std::string& task, TaskState state, const std::string& event);
// A copy of every task entry (no particular order).
std::vector<AgentTaskStatus> Tasks();
// The table entry of one task, or an empty one.
AgentTaskStatus TaskStatus(const std::string& task);

// Remembers the agent's name and client and fills the status sent with
// every check-in: pid, version, start time and the build revision (the
// text after the last space of `buildInfo`, unless that space comes first).
void Setup(const std::string& name, const std::string& version, const std::string& buildInfo,
           Client* client);
// The status Setup filled (tests).
AgentStatus SetupStatus();
// Sends one check-in now: the status with a snapshot of the table.
void Send(uint64_t hostId);
// The check-in task: on every tick that reaches the next checkpoint, Send
// and schedule the next one at the host's second of the next minute. The
// first tick always sends. Ends when `tick` is closed. `now` is the clock
// the schedule is taken from.
void SendLoop(uint64_t hostId, Channel<Ticker::Time>& tick,
              const std::function<telemetry::Ts()>& now = telemetry::TsNow);
// The checkpoint after a check-in at `now`.
telemetry::Ts NextCheckpoint(telemetry::Ts now, uint64_t hostId);
// Sends the "Agent Startup" event.
void SendStartupEvent(Client* client, uint64_t hostId, const std::string& name,
                      const std::string& version);

}  // namespace qv::api
