#pragma once
// The connection-handler factory of the MongoDB agent.
#include "mongo/session/state.h"
#include "tcp/handler.h"

namespace qv::mongo {

// Each new connection gets a cleared MongoDB state that sends its events to
// `events` (not owned; it outlives every connection of the factory) and
// decodes with a copy of `settings`.
tcp::TcpConnectionHandlerFactory Factory(EventQueue* events, const DecoderSettings& settings);

}  // namespace qv::mongo
