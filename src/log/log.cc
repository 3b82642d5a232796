#include "log/log.h"
#include "core/thread.h"

#include <cstdio>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace qv::log {

namespace {

constexpr std::string_view kLevels[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                        "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::mutex levelMutex;

LineWriter& Writer() {
  static LineWriter* w = new LineWriter(std::make_shared<FdSink>(2));
  return *w;
}

class LogfileSink : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  Error Write(std::string_view line) override {
    Error err;
    w_->Write(line, &err);
    return err;
  }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

class SyslogSink : public Sink {
 public:
  explicit SyslogSink(std::string tag) : tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_PID, LOG_DAEMON);
  }
  Error Write(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    ::syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
    return {};
  }

 private:
  std::string tag_;  // openlog keeps the pointer
};

}  // namespace

std::string_view LevelName(LogLevel level) {
  if (level < 0 || level > SOURCE) return "";
  return kLevels[level];
}

Error FdSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

LineWriter::LineWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

void LineWriter::Output(std::string_view text, const SourceLoc& loc) {
  std::lock_guard<std::mutex> lock(mu_);
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (source_) {
    std::string_view file = loc.file_name();
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += fmt::format("{}:{}: ", file, loc.line());
  }
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  (void)sink_->Write(line);  // a failed write is dropped
}

void LineWriter::SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void LineWriter::SetSourceFlag(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = on;
}

bool LineWriter::SourceFlag() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_;
}

namespace detail {
std::atomic<LogLevel> currentLevel{INFO};
}  // namespace detail
using detail::currentLevel;

void SetLevel(LogLevel level) {
  if (level < DISABLED) level = DISABLED;
  if (level > SOURCE) level = SOURCE;
  std::lock_guard<std::mutex> lock(levelMutex);
  if (level == SOURCE) {
    Writer().SetSourceFlag(true);
    currentLevel.store(DEBUG);
  } else {
    Writer().SetSourceFlag(false);
    currentLevel.store(level);
  }
}

Error UseLogfile(const std::string& filename, const logfile::Options* opts) {
  Error err;
  auto w = logfile::Writer::New(filename, opts ? *opts : logfile::Options{}, &err);
  if (!w) return err;
  Writer().SetSink(std::make_shared<LogfileSink>(std::move(w)));
  return {};
}

Error UseSyslog(const std::string& tag) {
  Writer().SetSink(std::make_shared<SyslogSink>(tag));
  return {};
}

void SetOutput(std::shared_ptr<Sink> sink) { Writer().SetSink(std::move(sink)); }

Logger& GetOutput() { return Writer(); }

std::string AddExtra(LogLevel level, std::string_view text) {
  if (CurrentLevel() >= INFO) {
    return fmt::format("[{}] pid[{}] {}", LevelName(level), ::getpid(), text);
  }
  return fmt::format("[{}] {}", LevelName(level), text);
}

namespace detail {

void Emit(LogLevel level, std::string_view text, const SourceLoc& loc) {
  Writer().Output(AddExtra(level, text), loc);
}

// As a fatal exit should: the lines are already written (every sink writes
// through), stdio is flushed, and nothing else runs. Static destructors
// would race the threads that are still running.
void Exit1() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

void RunStream(LogLevel level, ReadFn read, std::string prefix) {
  if (!prefix.empty()) prefix += "  ";
  const auto here = SourceLoc::current();
  std::string buf;
  std::string line;
  bool discarding = false;  // skipping the rest of a line that was too long
  int errors = 0;
  std::vector<char> chunk(4096);
  bool eof = false;

  auto emitLine = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (level <= CurrentLevel()) Writer().Output(AddExtra(level, prefix + std::string(l)), here);
    errors = 0;
  };
  auto failed = [&](const std::string& err) -> bool {
    if (errors < 5) {
      Write(ERROR, "error in log stream scanner: ", err);
      errors++;
      return false;
    }
    Write(ERROR, "too many errors reading stream: ", err);
    return true;
  };

  while (true) {
    // Hand out every complete line in the buffer.
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (discarding) {
        discarding = false;
      } else {
        emitLine(std::string_view(buf).substr(0, nl));
      }
      buf.erase(0, nl + 1);
    }
    if (eof) {
      if (!buf.empty() && !discarding) emitLine(buf);
      return;
    }
    if (!discarding && buf.size() >= kMaxStreamLine) {
      // A line that, with its line end, exceeds the limit is a read error;
      // the rest of that line is dropped.
      buf.clear();
      discarding = true;
      if (failed("token too long")) return;
      continue;
    }
    if (discarding) buf.clear();
    Error err;
    size_t n = read(chunk.data(), chunk.size(), &err);
    if (err) {
      if (failed(err.Text())) return;
      continue;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    buf.append(chunk.data(), n);
  }
}

void WriteStream(LogLevel level, ReadFn read, std::string prefix) {
  Thread("log " + prefix, [level, read = std::move(read), prefix = std::move(prefix)]() mutable {
    RunStream(level, std::move(read), std::move(prefix));
  }).detach();
}

ReadFn FdReader(int fd) {
  return [fd](char* buf, size_t n, Error* err) -> size_t {
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      *err = Error(fmt::format("read: {}", std::strerror(errno)));
      return 0;
    }
  };
}

bool Repeats::Take(uint64_t* heldBack, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (any_ && now - last_ < every_) {
    ++held_;
    return false;
  }
  any_ = true;
  last_ = now;
  *heldBack = held_;
  held_ = 0;
  return true;
}

std::string HeldBackText(uint64_t n) {
  return n == 0 ? std::string() : fmt::format(" ({} more held back)", n);
}

}  // namespace qv::log
