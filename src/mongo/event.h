#pragma once
// The MongoDB query event.
#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "core/query_event.h"
#include "mongo/settings.h"

namespace qv::mongo {

// A raw text that may be absent; emptied without giving up its capacity.
class RawText {
 public:
  RawText() = default;
  RawText(std::string s) : text_(std::move(s)), set_(true) {}  // NOLINT: assigned from strings
  explicit operator bool() const { return set_; }
  const std::string& operator*() const { return text_; }
  const std::string* operator->() const { return &text_; }
  void assign(std::string_view s) {
    text_.assign(s);
    set_ = true;
  }
  // Takes s's text (s gets the old buffer).
  void swap(std::string& s) {
    text_.swap(s);
    set_ = true;
  }
  void reset() {
    text_.clear();
    set_ = false;
  }

 private:
  std::string text_;
  bool set_ = false;
};

// The words an event's action and verb are made of. Events point at them
// rather than holding copies.
namespace words {
inline const std::string kNone;
inline const std::string kQuery = "query", kExecute = "execute", kClose = "close";
inline const std::string kSelect = "select", kUpdate = "update", kInsert = "insert",
                         kDelete = "delete", kKill = "kill", kInvalid = "invalid";
}  // namespace words

class MongoQueryEvent : public query::QueryEvent {
 public:
  uint64_t query = 0;
  std::string database;
  std::string origin;
  uint64_t originSerial = 0;  // see OriginSerial
  std::string user;
  const std::string* action = &words::kNone;  // one of words::
  const std::string* verb = &words::kNone;    // one of words::
  std::vector<query::Tag> tags;
  // The raw query document whose JSON is the full text; rendered once.
  RawText uncookedText;
  std::string text;
  std::string digest;
  std::string errors;
  std::string errorName;  // the codeName of a failed command, when the reply has one
  std::string_view ErrorName() const override { return errorName; }
  bool timed = false;  // a reply was paired with the request: `duration` is measured
  // "name (driver version)" from the connection's handshake (when the
  // decoder keeps them), shared by the connection's events.
  std::shared_ptr<const std::string> application;
  std::string_view Application() const override { return application ? std::string_view(*application) : std::string_view(); }
  bool HasDuration() const override { return timed; }
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint16_t flags = 0;
  query::Timestamp timestamp{};
  Duration duration{0};
  // Slower than this is slow (the decoder's slow-query setting).
  Duration slowAbove = std::chrono::seconds(1);

  // Back to a fresh event's values, keeping the strings' capacity (events
  // are recycled).
  void Reset() {
    query = 0;
    database.clear();
    origin.clear();
    originSerial = 0;
    user.clear();
    action = &words::kNone;
    verb = &words::kNone;
    tags.clear();
    uncookedText.reset();
    text.clear();
    digest.clear();
    errors.clear();
    errorName.clear();
    timed = false;
    application.reset();
    affectedRows = 0;
    warnings = 0;
    flags = 0;
    timestamp = {};
    duration = Duration{0};
  }

  const std::string& Action() const override { return *action; }
  uint64_t AffectedRows() const override { return affectedRows; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override {
    static const std::string kNone;
    return kNone;
  }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  Duration GetDuration() const override { return duration; }
  const std::string& Error() const override { return errors; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t OriginSerial() const override { return originSerial; }
  uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override { return duration > slowAbove; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  // Renders the deferred text at most once (the caller serialises calls for
  // one event; the analytics call it only from the sampler's thread).
  std::string Text() override;
  bool TextIsEmpty() const override { return !uncookedText && text.empty(); }
  query::Timestamp GetTimestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return *verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qv::mongo
