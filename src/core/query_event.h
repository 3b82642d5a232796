#pragma once
// The protocol-neutral view of one observed database operation, as the query
// analytics read it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"

namespace qv::query {

struct Tag {
  std::string Name, Value;
};

using Timestamp = std::chrono::system_clock::time_point;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual Duration GetDuration() const = 0;
  virtual const std::string& Error() const = 0;
  // False when no reply timed the operation (a write without a reply, a
  // request whose reply was never seen): its duration is 0 and means nothing.
  virtual bool HasDuration() const { return true; }
  // The application (and driver) that named itself on the connection, or "".
  virtual std::string_view Application() const { return {}; }
  // The error's name where the protocol gives one (a MongoDB codeName), or "".
  virtual std::string_view ErrorName() const { return {}; }
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  // A number the events of one connection share (so their Origin is the
  // same) and no other connection's events have; 0 when none is known.
  virtual uint64_t OriginSerial() const { return 0; }
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  // The full text, rendered on first use. Not thread-safe: a given event's
  // Text is called by one thread at a time.
  virtual std::string Text() = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual Timestamp GetTimestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

using QueryEventRef = std::shared_ptr<QueryEvent>;

}  // namespace qv::query
