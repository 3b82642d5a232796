// The query log: CSV fields, its time text, buffering and flushing.
#include "analytics/query_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_event.h"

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
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},          // a Unicode space first
      {"bad\xFF", "bad\xFF"},                          // unquoted: byte for byte
      {"bad\xFF,", "\"bad\xEF\xBF\xBD,\""},           // quoted: U+FFFD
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
  log->Log(e);
  EXPECT_EQ(Slurp(path), "");  // still in the buffer
  // The flusher writes it out on its next tick.
  Channel<std::chrono::system_clock::time_point> ticks(1);
  std::thread flusher([&] { RunQueryLogFlusher(*log, ticks); });
  ticks.Send(std::chrono::system_clock::now());
  ticks.Close();
  flusher.join();
  const std::string line = "2025-12-16 00:00:00 +0000 UTC,42,users.find(name:?),\"{\"\"name\"\":\"\"a, b\"\"}\"\n";
  EXPECT_EQ(Slurp(path), line);
  // A record larger than the buffer goes straight to the file; the last
  // records are flushed when the log is closed.
  const std::string head = "2025-12-16 00:00:00 +0000 UTC,42,users.find(name:?),";
  e.text = std::string(5000, 'x');
  log->Log(e);
  EXPECT_EQ(Slurp(path), line + head + e.text + "\n");
  e.text = "";
  log->Log(e);
  log->Close();
  EXPECT_EQ(Slurp(path), line + head + std::string(5000, 'x') + "\n" + head + "\"\"\n");
  // Reopened: appended to.
  auto again = QueryLog::Open(path, 16, &err);
  ASSERT_TRUE(again);
  const size_t before = Slurp(path).size();
  again->Log(e);
  again.reset();
  EXPECT_GT(Slurp(path).size(), before);
  EXPECT_FALSE(QueryLog::Open("/nonexistent-dir/q.csv", 0, &err));
}

}  // namespace
}  // namespace qv::analytics
