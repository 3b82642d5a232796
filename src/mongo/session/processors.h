#pragma once
// Request and reply processors: turn decoded messages into query events.
#include "core/error.h"
#include "mongo/wire/message.h"

namespace qv::mongo {

class MongoDBConnectionState;

// What turns a decoded message of this operation code into query events, or
// nullptr for one that makes none.
using Processor = Error (*)(MongoDBConnectionState& s, MongoMsg& m);
Processor ProcessorFor(OpCode op);

// The processors themselves (processors.cc): the only code besides the
// connection state's own that changes its private state.
struct Processors;

}  // namespace qv::mongo
