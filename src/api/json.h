#pragma once
// The JSON text the backend expects, written by hand so that every byte is
// ours to choose: members in the order the records list them, unsigned
// 64-bit ids as strings where the record says so, strings escaped the way
// the backend's other clients escape them (<, > and & as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as U+FFFD), floats in
// their shortest form that reads back (exponent form below 1e-6 and from
// 1e21 on), byte strings in standard base64 with padding.
//
// Not thread-safe; one writer per text.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::api {

class JsonWriter {
 public:
  void BeginObject() { Sep(); out_ += '{'; first_ = true; }
  void EndObject() { out_ += '}'; first_ = false; }
  void BeginArray() { Sep(); out_ += '['; first_ = true; }
  void EndArray() { out_ += ']'; first_ = false; }
  // The next member's name; its value follows.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  // As a JSON string of its decimal digits.
  void UintString(uint64_t v);
  void Bool(bool v);
  void Null();
  void Double(double v);
  void Float(float v);
  void Base64(std::string_view bytes);
  // A JSON text written as it is (already valid JSON).
  void Raw(std::string_view json);
  void StringMap(const std::map<std::string, std::string>& m);

  // The text; an error when a float was not a number or infinite (JSON has
  // no form for them).
  const std::string& Text() const { return out_; }
  const Error& Err() const { return err_; }

 private:
  void Sep() {
    if (!first_ && !afterKey_ && !out_.empty()) out_ += ',';
    first_ = false;
    afterKey_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
  Error err_;
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace qv::api
