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
inline const std::string& kNone = query::kNoWord;
inline const std::string kQuery = "query", kExecute = "execute", kClose = "close";
inline const std::string kSelect = "select", kUpdate = "update", kInsert = "insert",
                         kDelete = "delete", kKill = "kill", kInvalid = "invalid";
}  // namespace words

class MongoQueryEvent : public query::QueryEvent {
 public:
  // The raw query document whose JSON is the full text; rendered once.
  RawText uncookedText;
  std::string text;
  std::string errorName;  // the codeName of a failed command, when the reply has one
  std::string_view ErrorName() const override { return errorName; }
  bool timed = false;  // a reply was paired with the request: `duration` is measured
  // "name (driver version)" from the connection's handshake (when the
  // decoder keeps them), shared by the connection's events.
  std::shared_ptr<const std::string> application;
  std::string_view Application() const override { return application ? std::string_view(*application) : std::string_view(); }
  bool HasDuration() const override { return timed; }

  // Back to a fresh event's values, keeping the strings' capacity (events
  // are recycled).
  void Reset() {
    ResetFacts();
    uncookedText.reset();
    text.clear();
    errorName.clear();
    timed = false;
    application.reset();
  }

  // Renders the deferred text at most once (the caller serialises calls for
  // one event; the analytics call it only from the sampler's thread).
  std::string Text() override;
  bool TextIsEmpty() const override { return !uncookedText && text.empty(); }
};

}  // namespace qv::mongo
