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
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/query_event.h"

namespace qv::analytics {

class QueryLog {
 public:
  // Opens (creating, appending, mode 0640) the file; bufferSize <= 0 means 4096.
  static std::unique_ptr<QueryLog> Open(const std::string& path, int64_t bufferSize, Error* err);
  ~QueryLog();  // closes

  // One record for the event; a write error is logged at DEBUG
  // ("Couldn't log query <id>") and the record may be lost.
  void Log(query::QueryEvent& e);
  void Flush();
  void Close();

 private:
  QueryLog(int fd, size_t bufferSize) : fd_(fd), capacity_(bufferSize) { buf_.reserve(bufferSize); }
  bool WriteOut();  // the buffer to the file; caller holds mu_
  std::mutex mu_;
  int fd_;
  size_t capacity_;
  std::string buf_;
};

// Flushes the log on every tick until the ticker's channel closes.
void RunQueryLogFlusher(QueryLog& log, Channel<std::chrono::system_clock::time_point>& ticks);

// One CSV field: quoted when empty, when holding a comma, a quote, CR or
// LF, or when it starts with a white-space character; inside quotes quotes
// are doubled and invalid UTF-8 bytes become U+FFFD.
void AppendCsvField(std::string& out, std::string_view field);
// "2006-01-02 15:04:05.123 -0700 MST" in the local zone (fraction only
// when not 0, without trailing zeros).
std::string QueryLogTime(query::Timestamp t);

}  // namespace qv::analytics
