#pragma once
// The process-wide leveled logger. Every message becomes exactly one line
// "YYYY/MM/DD HH:MM:SS [file:line: ]<body>", where the body is
// "[LEVEL] pid[N] text" at a current level of INFO or above and "[LEVEL] text"
// below it. Output goes to standard error until the start-up switches it to
// the rotating log file or the system log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "log/logfile.h"

namespace qv::log {

// The call site of a logging operation (std::source_location, which not
// every compiler of the project supports yet).
struct SourceLoc {
  const char* file = "";
  unsigned ln = 0;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(),
                                     unsigned l = __builtin_LINE()) {
    return {f, l};
  }
  const char* file_name() const { return file; }
  unsigned line() const { return ln; }
};

using LogLevel = int;
inline constexpr LogLevel DISABLED = 0;
inline constexpr LogLevel FATAL = 1;
inline constexpr LogLevel ERROR = 2;
inline constexpr LogLevel WARN = 3;
inline constexpr LogLevel INFO = 4;
inline constexpr LogLevel VERBOSE = 5;
inline constexpr LogLevel DEBUG = 6;
inline constexpr LogLevel SOURCE = 7;

// The level's name; callers pass only 0 to 7.
std::string_view LevelName(LogLevel level);

// A byte sink behind the line writer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view line) = 0;
};

// Unleveled line output: date, time and text, without level name or pid.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Output(std::string_view text, const SourceLoc& loc) = 0;

  template <typename... Ts>
  void Println(const Ts&... vs) {
    Output(LineText(vs...), SourceLoc::current());
  }
  template <typename... Ts>
  void Print(const Ts&... vs) {
    Output(PrintText(vs...), SourceLoc::current());
  }
  template <typename... Ts>
  [[noreturn]] void Fatalln(const Ts&... vs) {
    Println(vs...);
    std::exit(1);
  }
};

// The line writer: holds the output sink and the date, time and source flags,
// and writes each line with one call under its lock.
class LineWriter : public Logger {
 public:
  explicit LineWriter(std::shared_ptr<Sink> sink);
  void Output(std::string_view text, const SourceLoc& loc) override;
  void SetSink(std::shared_ptr<Sink> sink);
  void SetSourceFlag(bool on);
  bool SourceFlag() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  bool source_ = false;
};

// Writes to a file descriptor (standard error at process start).
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Error Write(std::string_view line) override;

 private:
  int fd_;
};

namespace detail {
extern std::atomic<LogLevel> currentLevel;
}  // namespace detail
// Read on every log call: inline, so that a call below the level costs a
// load and a branch.
inline LogLevel CurrentLevel() { return detail::currentLevel.load(std::memory_order_relaxed); }
void SetLevel(LogLevel level);
// Switches the output to the rotating log file; keeps the old output on error.
Error UseLogfile(const std::string& filename, const logfile::Options* opts);
// Switches the output to the system log under the given tag.
Error UseSyslog(const std::string& tag);
// Replaces the output sink (tests, and the outputs above).
void SetOutput(std::shared_ptr<Sink> sink);
// The line writer itself, for unleveled output (the signal handler).
Logger& GetOutput();

// "[LEVEL] pid[N] text" or "[LEVEL] text" depending on the current level.
std::string AddExtra(LogLevel level, std::string_view text);

namespace detail {
void Emit(LogLevel level, std::string_view text, const SourceLoc& loc);
[[noreturn]] void Exit1();

template <typename... Args>
struct FormatLoc {
  fmt::format_string<Args...> fmt;
  SourceLoc loc;
  template <typename S>
  consteval FormatLoc(const S& s, SourceLoc l = SourceLoc::current())
      : fmt(s), loc(l) {}
};
}  // namespace detail

template <typename... Args>
using Format = detail::FormatLoc<std::type_identity_t<Args>...>;

// ---- Print- and line-style operations ------------------------------------
// Each is a tiny class so that the call site's source location is captured
// after a variable number of operands (with a single plain name as operand,
// write Println{name}: Println(name) would declare a variable, which the
// compiler reports). Nothing is formatted when the level
// does not admit the message.
#define QV_LOG_STYLE_OP(Name, Level, Style)                                     \
  template <typename... Ts>                                                     \
  struct Name {                                                                 \
    Name(const Ts&... vs, SourceLoc loc = SourceLoc::current()) { \
      if (CurrentLevel() < (Level)) return;                                     \
      detail::Emit((Level), Style(vs...), loc);                                 \
    }                                                                           \
  };                                                                            \
  template <typename... Ts>                                                     \
  Name(const Ts&...) -> Name<Ts...>;

QV_LOG_STYLE_OP(Debug, DEBUG, PrintText)
QV_LOG_STYLE_OP(Debugln, DEBUG, LineText)
QV_LOG_STYLE_OP(Warn, WARN, PrintText)
QV_LOG_STYLE_OP(Warnln, WARN, LineText)
QV_LOG_STYLE_OP(Print, INFO, PrintText)
QV_LOG_STYLE_OP(Println, INFO, LineText)
#undef QV_LOG_STYLE_OP

// Fatal operations write at FATAL (when admitted) and always exit with status 1.
#define QV_LOG_FATAL_OP(Name, Style)                                            \
  template <typename... Ts>                                                     \
  struct Name {                                                                 \
    [[noreturn]] Name(const Ts&... vs,                                          \
                      SourceLoc loc = SourceLoc::current()) { \
      if (CurrentLevel() >= FATAL) detail::Emit(FATAL, Style(vs...), loc);      \
      detail::Exit1();                                                          \
    }                                                                           \
  };                                                                            \
  template <typename... Ts>                                                     \
  Name(const Ts&...) -> Name<Ts...>;

QV_LOG_FATAL_OP(Fatal, PrintText)
QV_LOG_FATAL_OP(Fatalln, LineText)
#undef QV_LOG_FATAL_OP

// Write and Writeln take the level as their first operand.
template <typename... Ts>
struct Write {
  Write(LogLevel level, const Ts&... vs,
        SourceLoc loc = SourceLoc::current()) {
    if (CurrentLevel() < level) return;
    detail::Emit(level, PrintText(vs...), loc);
  }
};
template <typename... Ts>
Write(LogLevel, const Ts&...) -> Write<Ts...>;

template <typename... Ts>
struct Writeln {
  Writeln(LogLevel level, const Ts&... vs,
          SourceLoc loc = SourceLoc::current()) {
    if (CurrentLevel() < level) return;
    detail::Emit(level, LineText(vs...), loc);
  }
};
template <typename... Ts>
Writeln(LogLevel, const Ts&...) -> Writeln<Ts...>;

// ---- Format-style operations ({fmt} syntax) -------------------------------
// The level check is inlined at the call; formatting and writing are not.
namespace detail {
template <typename... Args>
[[gnu::noinline]] void FormatAndEmit(LogLevel level, const Format<Args...>& f, Args&&... args) {
  Emit(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
}  // namespace detail
template <typename... Args>
[[gnu::always_inline]] inline void Debugf(Format<Args...> f, Args&&... args) {
  if (CurrentLevel() < DEBUG) return;
  detail::FormatAndEmit(DEBUG, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Warnf(Format<Args...> f, Args&&... args) {
  if (CurrentLevel() < WARN) return;
  detail::FormatAndEmit(WARN, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Printf(Format<Args...> f, Args&&... args) {
  if (CurrentLevel() < INFO) return;
  detail::FormatAndEmit(INFO, f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) {
  if (CurrentLevel() >= FATAL) {
    detail::Emit(FATAL, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  detail::Exit1();
}
template <typename... Args>
[[gnu::always_inline]] inline void Writef(LogLevel level, Format<Args...> f, Args&&... args) {
  if (CurrentLevel() < level) return;
  detail::FormatAndEmit(level, f, std::forward<Args>(args)...);
}

// ---- Streams --------------------------------------------------------------
// Reads up to n bytes into buf; returns the count (0 at the end of the
// stream), or sets *err and returns 0 on a read failure.
using ReadFn = std::function<size_t(char* buf, size_t n, Error* err)>;

// Largest stream line, line end included.
inline constexpr size_t kMaxStreamLine = 65536;

// Runs the stream loop in the calling thread: every line read from the stream
// is logged at `level` with the prefix (followed by two spaces when not empty).
void RunStream(LogLevel level, ReadFn read, std::string prefix);
// Starts RunStream on a thread of its own and returns at once.
void WriteStream(LogLevel level, ReadFn read, std::string prefix);
// A ReadFn over a file descriptor.
ReadFn FdReader(int fd);

// Holds back the repeats of one message: the first is written, then at most
// one per period (a minute by default), which says how many were held back
// before it. Thread-safe.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Repeats(std::chrono::seconds every = std::chrono::seconds(60)) : every_(every) {}
  // True when this occurrence is to be written; *heldBack is then the count
  // held back since the last one written.
  bool Take(uint64_t* heldBack, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const std::chrono::seconds every_;
  bool any_ = false;
  Clock::time_point last_{};
  uint64_t held_ = 0;
};
// " (N more held back)" for N > 0, "" otherwise.
std::string HeldBackText(uint64_t n);

}  // namespace qv::log
