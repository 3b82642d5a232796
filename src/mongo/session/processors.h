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

Error processor_query(MongoDBConnectionState& s, MongoMsg& m);
Error processor_get_more(MongoDBConnectionState& s, MongoMsg& m);
Error processor_update(MongoDBConnectionState& s, MongoMsg& m);
Error processor_insert(MongoDBConnectionState& s, MongoMsg& m);
Error processor_delete(MongoDBConnectionState& s, MongoMsg& m);
Error processor_kill_cursors(MongoDBConnectionState& s, MongoMsg& m);
Error processor_reply(MongoDBConnectionState& s, MongoMsg& m);
// OP_MSG, either way.
Error processor_msg(MongoDBConnectionState& s, MongoMsg& m);

}  // namespace qv::mongo
