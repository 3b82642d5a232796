#pragma once
// The connection-handler factory of the MongoDB agent.
#include "mongo/state.h"
#include "tcp/handler.h"

namespace qv::mongo {

// Each new connection gets a cleared MongoDB state that sends its events to
// the given queue (the agent-wide QueryEvents by default).
tcp::TcpConnectionHandlerFactory Factory(EventQueue* events = &QueryEvents());

}  // namespace qv::mongo
