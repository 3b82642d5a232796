#pragma once
// The query log: an optional local CSV file with one line per query family
// as the sampler meets it (time, id, digest, full text), for inspection on
// the monitored host.
//
// Records go into a buffer of `query-log-buffer-size` bytes and reach the
// file when the buffer fills or at the flusher's next tick (every second);
// Close flushes what is left, so nothing written is lost at shutdown.
//
// Thread-safety: Log, Flush and Close may be called from any thread; one
// lock serialises them, so a flush never sees half a record.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/query_event.h"

namespace qv::analytics {

class QueryLog {
 public:
  // Opens (creating, appending, mode 0640) the file; bufferSize <= 0 means
  // 4096. A link, or a file of another user, is refused (core/safe_file.h).
  static std::unique_ptr<QueryLog> Open(const std::string& path, int64_t bufferSize, Error* err);
  ~QueryLog();  // closes

  // One record for the event. False when it is lost: the buffer had no room
  // and the file would not take what was in it (a full disk). Losses are
  // counted (Lost) and said by SayLosses; the file always ends with a whole
  // record (one cut short by the disk is taken back and tried again).
  [[nodiscard]] bool Log(query::QueryEvent& e);
  void Flush();
  // Writes what is buffered and closes; the records it could not write are
  // counted and returned, and the losses not said yet are said.
  size_t Close();
  // Records lost so far.
  uint64_t Lost() const { return lost_.load(std::memory_order_relaxed); }
  // A WARN naming the records lost since the last one and why, when there
  // are any and the last one is at least a minute before `now`.
  void SayLosses(std::chrono::system_clock::time_point now);

 private:
  QueryLog(int fd, size_t bufferSize) : fd_(fd), capacity_(bufferSize) { buf_.reserve(bufferSize); }
  bool WriteOut();              // the buffer to the file; caller holds mu_
  void TakeBack(size_t bytes);  // the file's last bytes removed; caller holds mu_
  void SayLossesLocked(std::chrono::system_clock::time_point now, bool last);
  std::mutex mu_;
  int fd_;
  size_t capacity_;
  std::string buf_;
  std::vector<size_t> ends_;  // where each buffered record ends in buf_
  std::string lastError_;     // the last write's error
  std::atomic<uint64_t> lost_{0};
  // What SayLosses said last (under mu_).
  bool said_ = false;
  std::chrono::system_clock::time_point lastSaid_;
  uint64_t saidLost_ = 0;
};

// Flushes the log on every tick, and says its losses at most once a minute
// by the ticks' times, until the ticker's channel closes.
void RunQueryLogFlusher(QueryLog& log, Channel<std::chrono::system_clock::time_point>& ticks);

// One CSV field: quoted when empty, when holding a comma, a quote, CR or
// LF, or when it starts with a white-space character; inside quotes quotes
// are doubled and invalid UTF-8 bytes become U+FFFD.
void AppendCsvField(std::string& out, std::string_view field);
// "2006-01-02 15:04:05.123 -0700 MST" in the local zone (fraction only
// when not 0, without trailing zeros).
std::string QueryLogTime(query::Timestamp t);

}  // namespace qv::analytics
