#pragma once
// Error values returned beside results. An empty Error means success.
//
// An error carries a code and a text. Callers decide what to do by the code
// (`err.Is(Errc::kEndOfStream)`); the text is for people and logs and is
// never matched. Most errors are kFailed: nothing decides on them but "it
// failed", and the text says why.
#include <cstdint>
#include <string>
#include <utility>

namespace qv {

enum class Errc : uint8_t {
  kNone = 0,
  kFailed,       // anything nobody decides on by kind
  kEndOfStream,  // the other end finished cleanly ("EOF")
  kTimeout,      // a deadline passed while waiting
  kClosed,       // the object was closed by its owner
  kNoSuchFlag,   // an option name that is not declared
  kHelpShown,    // -help or -version was asked for and printed: stop, status 0
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), code_(Errc::kFailed) {}
  Error(Errc code, std::string text) : text_(std::move(text)), code_(code) {}

  explicit operator bool() const { return code_ != Errc::kNone; }
  const std::string& Text() const { return text_; }
  Errc Code() const { return code_; }
  bool Is(Errc code) const { return code_ == code; }

 private:
  std::string text_;
  Errc code_ = Errc::kNone;
};

}  // namespace qv
