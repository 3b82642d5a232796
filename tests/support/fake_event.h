#pragma once
// A query event with settable fields, for the analytics tests; counts how
// often its full text is rendered.
#include <mutex>
#include <set>
#include <string>

#include "core/query_event.h"

namespace qv::testsupport {

// The one copy of a word, for an event's action and verb (events point at
// words).
inline const std::string* Word(const std::string& w) {
  static std::mutex m;
  static std::set<std::string> words;
  std::lock_guard<std::mutex> lock(m);
  return &*words.insert(w).first;
}

struct FakeEvent : query::QueryEvent {
  std::string text = "{\"a\":1}";
  int renders = 0;  // Text() calls
  FakeEvent() {
    query = 1;
    action = Word("query");
    verb = Word("select");
    slowAbove = Duration::max();  // never slow unless a test says so
    database = "shop";
    origin = "10.0.0.7:51234";
    user = "u";
    digest = "d";
  }
  std::string Text() override {
    ++renders;
    return text;
  }
  bool TextIsEmpty() const override { return text.empty(); }
};

}  // namespace qv::testsupport
