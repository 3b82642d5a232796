#include "analytics/query_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/safe_file.h"
#include "log/log.h"

namespace qv::analytics {

namespace {

// The code point of the UTF-8 sequence at s[i] and its length; length 1
// and -1 for a byte that starts no valid sequence.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (b & 0x3F);
  }
  const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return static_cast<int32_t>(cp);
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view f) {
  size_t first = 0;
  const bool quote = f.empty() || f.find_first_of(",\"\r\n") != std::string_view::npos ||
                     IsSpaceRune(DecodeRune(f, 0, &first));
  if (!quote) {
    out.append(f);
    return;
  }
  out += '"';
  for (size_t i = 0; i < f.size();) {
    size_t n;
    const int32_t r = DecodeRune(f, i, &n);
    if (r == '"') {
      out += "\"\"";
    } else if (r < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(f.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string QueryLogTime(query::Timestamp t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  out += fmt::format(" {}{:02d}{:02d} {}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

std::unique_ptr<QueryLog> QueryLog::Open(const std::string& path, int64_t bufferSize, Error* err) {
  const int fd = OpenOwnFile(path, O_RDWR | O_APPEND, 0640, err);
  if (fd < 0) return nullptr;
  return std::unique_ptr<QueryLog>(
      new QueryLog(fd, bufferSize <= 0 ? 4096 : static_cast<size_t>(bufferSize)));
}

QueryLog::~QueryLog() { (void)Close(); }

bool QueryLog::WriteOut() {
  size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? std::strerror(errno) : "nothing written";
      // The file ends where the last whole record ends: a record cut short
      // is taken back from it and stays in the buffer.
      size_t whole = 0, records = 0;
      while (records < ends_.size() && ends_[records] <= done) whole = ends_[records++];
      TakeBack(done - whole);
      buf_.erase(0, whole);
      ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(records));
      for (auto& end : ends_) end -= whole;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  ends_.clear();
  return true;
}

void QueryLog::TakeBack(size_t bytes) {
  if (bytes == 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) {
    if (::ftruncate(fd_, st.st_size - static_cast<off_t>(bytes)) != 0) {
      log::Debugf("query log: could not take back a record cut short: {}", std::strerror(errno));
    }
  }
}

bool QueryLog::Log(query::QueryEvent& e) {
  std::string record;
  AppendCsvField(record, QueryLogTime(e.GetTimestamp()));
  record += ',';
  AppendCsvField(record, std::to_string(e.QueryID()));
  record += ',';
  AppendCsvField(record, e.Digest());
  record += ',';
  AppendCsvField(record, e.Text());
  record += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return false;
  bool ok = true;
  if (buf_.size() + record.size() > capacity_) ok = WriteOut();
  if (ok && record.size() > capacity_) {
    // Larger than the whole buffer: straight to the file (the buffer is
    // empty now).
    buf_.swap(record);
    ends_.push_back(buf_.size());
    ok = WriteOut();
    if (!ok) {
      buf_.clear();
      ends_.clear();
    }
    buf_.swap(record);
  } else if (ok) {
    buf_ += record;
    ends_.push_back(buf_.size());
  }
  if (!ok) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Couldn't log query {}", e.QueryID());
  }
  return ok;
}

void QueryLog::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) WriteOut();
}

size_t QueryLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return 0;
  size_t lost = 0;
  if (!WriteOut()) {
    lost = ends_.size();
    lost_.fetch_add(lost, std::memory_order_relaxed);
  }
  ::close(fd_);
  fd_ = -1;
  // The losses not said yet, whenever the last report was.
  SayLossesLocked(lastSaid_, true);
  return lost;
}

void QueryLog::SayLosses(std::chrono::system_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  SayLossesLocked(now, false);
}

void QueryLog::SayLossesLocked(std::chrono::system_clock::time_point now, bool last) {
  const uint64_t lost = lost_.load(std::memory_order_relaxed);
  if (lost == saidLost_) return;
  if (said_ && !last && now - lastSaid_ < std::chrono::minutes(1)) return;
  log::Warnf("lost {} query-log records since {}: {}", lost - saidLost_,
             said_ ? "the last report" : "the start", lastError_);
  said_ = true;
  lastSaid_ = now;
  saidLost_ = lost;
}

void RunQueryLogFlusher(QueryLog& log, Channel<std::chrono::system_clock::time_point>& ticks) {
  while (auto t = ticks.Recv()) {
    log.Flush();
    log.SayLosses(*t);
  }
}

}  // namespace qv::analytics
