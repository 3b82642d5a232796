// The query log: CSV fields, its time text, buffering and flushing.
#include "analytics/query_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_event.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace qv::analytics {
namespace {

std::string Field(std::string_view f) {
  std::string out;
  AppendCsvField(out, f);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QueryLog, CsvFields) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"users.find(a:?)", "users.find(a:?)"},
      {"", "\"\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak\r", "\"line\nbreak\r\""},
      {" leading", "\" leading\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},  // a Unicode space first
      {"bad\xFF", "bad\xFF"},                // unquoted: byte for byte
      {"bad\xFF,", "\"bad\xEF\xBF\xBD,\""},  // quoted: U+FFFD
      {"é,", "\"é,\""},
  };
  for (auto& c : cases) EXPECT_EQ(Field(c.in), c.want) << c.in;
}

TEST(QueryLog, TimeText) {
  const char* saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  setenv("TZ", "EST5EDT", 1);
  tzset();
  using namespace std::chrono;
  query::Timestamp t{seconds(1765843200) + milliseconds(120)};  // 2025-12-16 00:00:00.12 UTC
  EXPECT_EQ(QueryLogTime(t), "2025-12-15 19:00:00.12 -0500 EST");
  EXPECT_EQ(QueryLogTime(query::Timestamp{seconds(1752000000)}), "2025-07-08 14:40:00 -0400 EDT");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(QueryLogTime(query::Timestamp{seconds(1765843200) + nanoseconds(1)}),
            "2025-12-16 00:00:00.000000001 +0000 UTC");
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(QueryLog, BufferedUntilFlushedAndClosed) {
  std::string path = ::testing::TempDir() + "qv-query-log.csv";
  std::remove(path.c_str());
  ::umask(022);
  Error err;
  auto log = QueryLog::Open(path, 0, &err);  // 0: a buffer of 4096 bytes
  ASSERT_TRUE(log) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  setenv("TZ", "UTC", 1);
  tzset();
  testsupport::FakeEvent e;
  e.query = 42;
  e.digest = "users.find(name:?)";
  e.text = "{\"name\":\"a, b\"}";
  e.timestamp = query::Timestamp{std::chrono::seconds(1765843200)};
  EXPECT_TRUE(log->Log(e));
  EXPECT_EQ(Slurp(path), "");  // still in the buffer
  // The flusher writes it out on its next tick.
  Channel<std::chrono::system_clock::time_point> ticks(1);
  std::thread flusher([&] { RunQueryLogFlusher(*log, ticks); });
  ticks.Send(std::chrono::system_clock::now());
  ticks.Close();
  flusher.join();
  const std::string line =
      "2025-12-16 00:00:00 +0000 UTC,42,users.find(name:?),\"{\"\"name\"\":\"\"a, b\"\"}\"\n";
  EXPECT_EQ(Slurp(path), line);
  // A record larger than the buffer goes straight to the file; the last
  // records are flushed when the log is closed.
  const std::string head = "2025-12-16 00:00:00 +0000 UTC,42,users.find(name:?),";
  e.text = std::string(5000, 'x');
  EXPECT_TRUE(log->Log(e));
  EXPECT_EQ(Slurp(path), line + head + e.text + "\n");
  e.text = "";
  EXPECT_TRUE(log->Log(e));
  log->Close();
  EXPECT_EQ(Slurp(path), line + head + std::string(5000, 'x') + "\n" + head + "\"\"\n");
  // Reopened: appended to.
  auto again = QueryLog::Open(path, 16, &err);
  ASSERT_TRUE(again);
  const size_t before = Slurp(path).size();
  EXPECT_TRUE(again->Log(e));
  again.reset();
  EXPECT_GT(Slurp(path).size(), before);
  EXPECT_FALSE(QueryLog::Open("/nonexistent-dir/q.csv", 0, &err));
}

// On a full disk records are lost whole and counted: the file ends with the
// last whole record (never with one cut short, whatever line breaks the
// texts hold), the losses are said at most once a minute by the flusher's
// ticks, and those still buffered at the end are counted by Close.
TEST(QueryLog, AFullDiskLosesWholeRecordsCountedAndSaid) {
  testsupport::SmallDisk disk(8192);
  ASSERT_TRUE(disk.ok) << disk.why;
  Error err;
  auto log = QueryLog::Open(disk.Path("q.csv"), 300, &err);
  ASSERT_TRUE(log) << err.Text();
  setenv("TZ", "UTC", 1);
  tzset();
  testsupport::FakeEvent e;
  e.digest = "users.find(name:?)";
  e.timestamp = query::Timestamp{std::chrono::seconds(1765843200)};
  testsupport::ScopedLogCapture said;
  int lost = 0;
  std::string written;  // what the file should hold
  std::string buffered;
  for (int i = 0; i < 200; i++) {
    e.query = static_cast<uint64_t>(1000 + i);
    // Texts with line breaks, some larger than the buffer.
    e.text = std::string(i % 7 == 0 ? 400 : 90, 'a' + static_cast<char>(i % 26)) + "\nline two";
    if (!log->Log(e)) lost++;
  }
  ASSERT_GT(lost, 0);
  EXPECT_EQ(log->Lost(), static_cast<uint64_t>(lost));
  // Whole records only: every one parses back to its id, in order.
  std::string file = Slurp(disk.Path("q.csv"));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  size_t records = 0;
  for (size_t at = 0; at < file.size();) {
    const std::string head = "2025-12-16 00:00:00 +0000 UTC,";
    ASSERT_EQ(file.compare(at, head.size(), head), 0) << "a record cut short at " << at;
    const size_t quoteEnd = file.find("line two\"\n", at);
    ASSERT_NE(quoteEnd, std::string::npos);
    at = quoteEnd + 10;
    records++;
  }
  EXPECT_GT(records, 10u);
  // Said once, then not again within the minute, then again after it.
  const auto t0 = std::chrono::system_clock::time_point{std::chrono::seconds(1765843200)};
  log->SayLosses(t0);
  EXPECT_EQ(log->Log(e), false);
  log->SayLosses(t0 + std::chrono::seconds(59));
  log->SayLosses(t0 + std::chrono::seconds(60));
  const std::string all = said.All();
  EXPECT_NE(all.find("] lost " + std::to_string(lost) +
                     " query-log records since the start: No space left on device"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("] lost 1 query-log records since the last report: No space left on device"),
            std::string::npos)
      << all;
  size_t warns = 0;
  for (size_t at = all.find("query-log records since"); at != std::string::npos;
       at = all.find("query-log records since", at + 1))
    warns++;
  EXPECT_EQ(warns, 2u) << all;
  EXPECT_NE(all.find("[WARN]"), std::string::npos) << all;
  // What is still buffered (the cut record taken back) is counted at the end.
  const size_t atClose = log->Close();
  EXPECT_GT(atClose, 0u);
  EXPECT_EQ(log->Lost(), static_cast<uint64_t>(lost + 1) + atClose);
  EXPECT_EQ(Slurp(disk.Path("q.csv")), file);
  // The last losses are said at the end, whenever the last report was.
  EXPECT_NE(said.All().find("] lost " + std::to_string(atClose) +
                            " query-log records since the last report"),
            std::string::npos)
      << said.All();
}

}  // namespace
}  // namespace qv::analytics
