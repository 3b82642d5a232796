#pragma once
// A query event with settable fields, for the analytics tests; counts how
// often its full text is rendered.
#include <string>
#include <vector>

#include "core/query_event.h"

namespace qv::testsupport {

struct FakeEvent : query::QueryEvent {
  std::string action = "query", db = "shop", origin = "10.0.0.7:51234", user = "u",
              verb = "select", err, none, digest = "d", text = "{\"a\":1}";
  uint64_t id = 1, rows = 0, originSerial = 0;
  uint32_t warnings = 0;
  Duration dur{0};
  bool cursorOp = false, slow = false;
  int renders = 0;  // Text() calls
  std::vector<query::Tag> tags;
  query::Timestamp ts{};
  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return rows; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return none; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  Duration GetDuration() const override { return dur; }
  const std::string& Error() const override { return err; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return cursorOp; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t OriginSerial() const override { return originSerial; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  std::string Text() override {
    ++renders;
    return text;
  }
  bool TextIsEmpty() const override { return text.empty(); }
  query::Timestamp GetTimestamp() const override { return ts; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qv::testsupport
