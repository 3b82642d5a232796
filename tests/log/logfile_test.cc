#include "log/logfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/small_disk.h"

namespace qv::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qv-logfile-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = (dir / "x.log").string();
    // 2024-01-31 23:59:30 UTC
    clock = std::chrono::system_clock::from_time_t(1706745570);
  }
  void TearDown() override {
    fs::remove_all(dir);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Touch(const std::string& name) { std::ofstream(dir / name) << "old"; }
  // A writer on the test's clock.
  std::unique_ptr<Writer> Open(int64_t maxSize, int64_t maxBackups) {
    Options o;
    o.MaxSize = maxSize;
    o.MaxBackups = maxBackups;
    o.now = [this] { return clock; };
    Error err;
    auto w = Writer::New(file, o, &err);
    EXPECT_TRUE(w) << err.Text();
    return w;
  }

  fs::path dir;
  std::string file;
  std::chrono::system_clock::time_point clock;
};

TEST_F(LogfileTest, RotatesOnlyPastMaxSize) {
  auto w = Open(10, 0);
  Error err;
  EXPECT_EQ(w->Write("12345", &err), 5u);
  EXPECT_EQ(w->Write("67890", &err), 5u);  // exactly MaxSize: no rotation
  EXPECT_EQ(Files(), std::vector<std::string>{"x.log"});
  w->Write("a", &err);  // the next non-empty write rotates
  EXPECT_EQ(Files(), (std::vector<std::string>{"x.log", "x.log.20240131.2359"}));
  EXPECT_EQ(Read("x.log"), "a");
  EXPECT_EQ(Read("x.log.20240131.2359"), "1234567890");
}

TEST_F(LogfileTest, NoRotationWithoutMaxSize) {
  auto w = Open(0, 0);
  Error err;
  for (int i = 0; i < 100; ++i) w->Write("0123456789", &err);
  EXPECT_EQ(Files(), std::vector<std::string>{"x.log"});
}

TEST_F(LogfileTest, LargeWriteRotatesEvenAnEmptyFileAndLandsWhole) {
  auto w = Open(4, 0);
  Error err;
  w->Write("0123456789", &err);
  EXPECT_EQ(Read("x.log"), "0123456789");
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(LogfileTest, RotationsWithinOneMinuteAreNumbered) {
  auto w = Open(1, 0);
  Error err;
  for (int i = 0; i < 4; ++i) w->Write("z", &err);
  EXPECT_EQ(Files(), (std::vector<std::string>{"x.log", "x.log.20240131.2359",
                                               "x.log.20240131.2359.1", "x.log.20240131.2359.2"}));
  clock += 1min;
  w->Write("z", &err);
  EXPECT_TRUE(fs::exists(dir / "x.log.20240201.0000"));
}

TEST_F(LogfileTest, RestartContinuesTheNumberingOnDisk) {
  Touch("x.log.20240131.2359");
  Touch("x.log.20240131.2359.4");
  auto w = Open(1, 0);
  Error err;
  w->Write("a", &err);
  w->Write("b", &err);
  EXPECT_TRUE(fs::exists(dir / "x.log.20240131.2359.5"));
}

// A backup index with a leading zero is read in decimal.
TEST_F(LogfileTest, BackupIndexIsDecimal) {
  Touch("x.log.20240131.2359");
  Touch("x.log.20240131.2359.010");
  auto w = Open(1, 0);
  Error err;
  w->Write("a", &err);
  w->Write("b", &err);
  EXPECT_TRUE(fs::exists(dir / "x.log.20240131.2359.11"));
}

TEST_F(LogfileTest, PrunesToMaxBackupsAndIgnoresForeignNames) {
  for (auto name : {"x.log.20240101.0000", "x.log.20240102.0000", "x.log.20240103.0000",
                    "x.log.20240104.0000", "x.log.20240105.0000", "x.log.20240106.0000",
                    "x.log.old", "x.log.2024013.1200"}) {
    Touch(name);
  }
  auto w = Open(1, 5);
  Error err;
  w->Write("a", &err);
  w->Write("b", &err);
  EXPECT_EQ(Files(), (std::vector<std::string>{"x.log", "x.log.20240103.0000", "x.log.20240104.0000",
                                               "x.log.20240105.0000", "x.log.20240106.0000",
                                               "x.log.2024013.1200", "x.log.20240131.2359",
                                               "x.log.old"}));
}

TEST_F(LogfileTest, OneBackupKeepsOnlyTheNewest) {
  Touch("x.log.20240101.0000");
  Touch("x.log.20240102.0000.3");
  auto w = Open(1, 1);
  Error err;
  for (int i = 0; i < 3; ++i) w->Write("a", &err);
  EXPECT_EQ(Files(), (std::vector<std::string>{"x.log", "x.log.20240131.2359.1"}));
}

TEST_F(LogfileTest, RemovedLiveFileIsCreatedAgain) {
  auto w = Open(0, 0);
  Error err;
  w->Write("a", &err);
  fs::remove(file);
  w->Write("b", &err);
  EXPECT_EQ(Read("x.log"), "b");
}

TEST_F(LogfileTest, OpenErrorIsReturned) {
  Error err;
  EXPECT_FALSE(Writer::New((dir / "missing" / "x.log").string(), {}, &err));
  EXPECT_NE(err.Text().find("No such file"), std::string::npos) << err.Text();
}

// A full disk ends the file with the last whole line: a line it cut short
// is taken back, and writing goes on once there is room again.
TEST(LogfileFullDisk, EndsWithAWholeLine) {
  testsupport::SmallDisk disk(8192);
  ASSERT_TRUE(disk.ok) << disk.why;
  Error err;
  auto w = Writer::New(disk.Path("x.log"), {}, &err);
  ASSERT_TRUE(w) << err.Text();
  const std::string line = "2027/01/05 03:00:00 [INFO] pid[1] " + std::string(60, 'x') + "\n";
  size_t whole = 0;
  for (int i = 0; i < 200; i++) {
    Error e;
    if (w->Write(line, &e) == line.size()) whole++;
    if (e) {
      EXPECT_NE(e.Text().find("No space left on device"), std::string::npos) << e.Text();
    }
  }
  std::ifstream in(disk.Path("x.log"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GT(whole, 10u);
  EXPECT_EQ(text.size(), whole * line.size());
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qv::logfile
