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

// The word of an event that has none (an empty action or verb).
inline const std::string kNoWord;

// The facts every protocol's event has are plain fields, set by the decoder
// that makes the event before it is handed over and read through the
// accessors below without a virtual call (the metrics and the sampler read
// a dozen of them for every event). What a protocol renders or names in a
// way of its own stays virtual.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  uint64_t query = 0;  // the family's id (QueryID)
  std::string database;
  std::string origin;
  uint64_t originSerial = 0;  // see OriginSerial
  uint64_t callerAddress = 0;  // see CallerAddress
  std::string user;
  // Words with a lifetime of their own (the protocol's constants): events
  // point at them rather than holding copies.
  const std::string* action = &kNoWord;
  const std::string* verb = &kNoWord;
  std::vector<Tag> tags;
  std::string digest;
  std::string errors;
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  bool cursorOp = false;
  bool blacklisted = false;
  bool badIndex = false;
  bool noIndex = false;
  Timestamp timestamp{};
  Duration duration{0};
  // Slower than this is slow.
  Duration slowAbove = std::chrono::seconds(1);

  const std::string& Action() const { return *action; }
  uint64_t AffectedRows() const { return affectedRows; }
  bool BadIndexFlag() const { return badIndex; }
  const std::string& Database() const { return database; }
  const std::string& Digest() const { return digest; }
  Duration GetDuration() const { return duration; }
  const std::string& Error() const { return errors; }
  bool IsBlacklisted() const { return blacklisted; }
  bool IsCursorOp() const { return cursorOp; }
  bool NoIndexFlag() const { return noIndex; }
  const std::string& Origin() const { return origin; }
  // A number the events of one connection share (so their Origin is the
  // same) and no other connection's events have; 0 when none is known.
  uint64_t OriginSerial() const { return originSerial; }
  // The host Origin names, as a number where one holds it (an IPv4 address:
  // 1 << 32 | its four bytes as they lie in memory): events with the same
  // number name the same host; 0 when none is given.
  uint64_t CallerAddress() const { return callerAddress; }
  uint64_t QueryID() const { return query; }
  bool SlowQueryFlag() const { return duration > slowAbove; }
  const std::vector<Tag>& Tags() const { return tags; }
  Timestamp GetTimestamp() const { return timestamp; }
  const std::string& User() const { return user; }
  const std::string& Verb() const { return *verb; }
  uint32_t Warnings() const { return warnings; }

  virtual const std::string& ConnectionId() const {
    static const std::string kNone;
    return kNone;
  }
  // False when no reply timed the operation (a write without a reply, a
  // request whose reply was never seen): its duration is 0 and means nothing.
  virtual bool HasDuration() const { return true; }
  // The application (and driver) that named itself on the connection, or "".
  virtual std::string_view Application() const { return {}; }
  // The error's name where the protocol gives one (a MongoDB codeName), or "".
  virtual std::string_view ErrorName() const { return {}; }
  // The full text, rendered on first use. Not thread-safe: a given event's
  // Text is called by one thread at a time.
  virtual std::string Text() = 0;
  virtual bool TextIsEmpty() const = 0;

 protected:
  // The fields above back to a fresh event's values, keeping the strings'
  // capacity (for events that are recycled).
  void ResetFacts() {
    query = 0;
    database.clear();
    origin.clear();
    originSerial = 0;
    callerAddress = 0;
    user.clear();
    action = &kNoWord;
    verb = &kNoWord;
    tags.clear();
    digest.clear();
    errors.clear();
    affectedRows = 0;
    warnings = 0;
    cursorOp = blacklisted = badIndex = noIndex = false;
    timestamp = {};
    duration = Duration{0};
  }
};

using QueryEventRef = std::shared_ptr<QueryEvent>;

}  // namespace qv::query
