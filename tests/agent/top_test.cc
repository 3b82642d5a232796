// qv-mongo-query top: plain snapshots whose counts add up to the report's,
// and the live view in a real terminal (tmux), keys included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace qv {
namespace {

using namespace testsupport;
using nlohmann::json;

const std::string kRecording = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";

// Batch mode on a recording replayed at its own pace: every snapshot's
// calls together are the report's operations for the same file.
TEST(Top, BatchSnapshotsAddUpToTheReport) {
  auto top = RunProcess(QV_BINARY, {"top", "--batch", "--binding", "27117", "--interval", "0.5",
                                    "--width", "200", "--dump-file", kRecording});
  ASSERT_EQ(top.status, 0) << top.err;
  auto report = RunProcess(
      QV_BINARY, {"report", "--format", "json", "--top", "0", "--binding", "27117", kRecording});
  ASSERT_EQ(report.status, 0) << report.err;
  const json j = json::parse(report.out);
  uint64_t want = 0, wantErrors = 0;
  for (const auto& f : j["families"]) {
    want += f["count"].get<uint64_t>();
    wantErrors += f["errors"].get<uint64_t>();
  }
  uint64_t calls = 0, snapshots = 0;
  std::istringstream in(top.out);
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== qv-mongo-query top", 0) == 0) {
      ++snapshots;
      inTable = false;
      continue;
    }
    if (line.find("time%") != std::string::npos) {
      inTable = true;
      continue;
    }
    if (!inTable || line.empty()) continue;
    std::istringstream fields(line);
    std::string rank, share;
    uint64_t n = 0;
    fields >> rank >> share >> n;
    calls += n;
  }
  // The recording spans about 5 s: several snapshots, no terminal control.
  EXPECT_GE(snapshots, 5u) << top.out;
  EXPECT_EQ(top.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(calls, want) << top.out;
  EXPECT_GT(wantErrors, 0u);
  // --iterations stops after that many refreshes.
  auto two = RunProcess(QV_BINARY, {"top", "--batch", "--binding", "27117", "--interval", "0.5",
                                    "--iterations", "2", "--dump-file", kRecording});
  ASSERT_EQ(two.status, 0) << two.err;
  size_t n = 0;
  for (size_t at = two.out.find("== qv-mongo-query top"); at != std::string::npos;
       at = two.out.find("== qv-mongo-query top", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << two.out;
  // Usage errors.
  EXPECT_EQ(RunProcess(QV_BINARY, {"top", "--interval", "0"}).status, 2);
  EXPECT_EQ(RunProcess(QV_BINARY, {"top", "--bogus"}).status, 2);
  EXPECT_EQ(RunProcess(QV_BINARY, {"top", "--batch", "--dump-file", "/nonexistent.pcap"}).status, 1);
}

// Files that are no capture, larger than a pipe holds, end top at once with
// status 1 and a line that says why; without a terminal, top prints plain
// snapshots as --batch does, and says so.
TEST(Top, NoCaptureFileAndNoTerminal) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::string head;  // then 1 MiB of text
    std::string said;
  } cases[] = {
      {"text", "", "not a capture file (pcap or pcapng)"},
      {"pcap header, then text",
       std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
           std::string("\xff\xff\x00\x00\x01\x00\x00\x00", 8),
       "not a capture file past byte 24 (a frame of "},
      // Copied to the capture as it is, which gives up on it at once.
      {"pcapng header, then text", std::string("\x0a\x0d\x0d\x0a", 4), "unknown file format"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "qv-top-not-a-capture";
    {
      std::ofstream out(path, std::ios::binary);
      out << c.head;
      for (int i = 0; i < 16384; i++)
        out << "this line is no frame of any capture, sixty-four bytes long...\n";
    }
    auto r = RunProcess(QV_BINARY, {"top", "--batch", "--binding", "27117", "--dump-file", path});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("top: "), std::string::npos) << c.name << ": " << r.err;
    if (!c.said.empty()) {
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    std::remove(path.c_str());
  }
  // Standard input and output are pipes here: the live view is refused at
  // once, with the way to plain snapshots.
  auto plain = RunProcess(
      QV_BINARY, {"top", "--binding", "27117", "--interval", "0.5", "--dump-file", kRecording});
  EXPECT_EQ(plain.status, 2) << plain.err;
  EXPECT_EQ(plain.err, "top: the live view needs a terminal (--batch prints plain snapshots)\n");
  EXPECT_EQ(plain.out, "");
}

std::string Shell(const std::string& cmd) {
  auto r = RunProcess("/bin/sh", {"-c", cmd});
  return r.out;
}

// The live view in a terminal: tmux runs it on the recording, its screen is
// read back; s changes the sort, q ends it.
TEST(Top, InATerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
  const std::string session = "qvtop" + std::to_string(::getpid());
  const std::string target = " -t " + session;
  Shell("tmux kill-session" + target + " 2>/dev/null");
  Shell("tmux new-session -d -s " + session + " -x 150 -y 40 '" + std::string(QV_BINARY) +
        " top --binding 27117 --interval 0.5 --dump-file " + kRecording +
        "; echo top-ended $?; sleep 5'");
  auto screen = [&] { return Shell("tmux capture-pane -p" + target); };
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      const std::string s = screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen();
  };
  std::string s = waitFor("people.");
  EXPECT_NE(s.find("qv-mongo-query top"), std::string::npos) << s;
  EXPECT_NE(s.find("sort time"), std::string::npos) << s;
  EXPECT_NE(s.find("time%"), std::string::npos) << s;
  Shell("tmux send-keys" + target + " s");
  s = waitFor("sort count");
  EXPECT_NE(s.find("sort count"), std::string::npos) << s;
  // One line per application: the drivers the recording's clients name.
  Shell("tmux send-keys" + target + " a");
  s = waitFor("by application");
  EXPECT_NE(s.find("by application"), std::string::npos) << s;
  s = waitFor("(PyMongo 3.11.0)");
  EXPECT_NE(s.find("(nodejs 6.22.0)"), std::string::npos) << s;
  EXPECT_NE(s.find("(PyMongo 3.11.0)"), std::string::npos) << s;
  Shell("tmux send-keys" + target + " q");
  // The view ends with status 0 and gives the terminal back.
  s = waitFor("top-ended");
  EXPECT_NE(s.find("top-ended 0"), std::string::npos) << s;
  EXPECT_EQ(s.find("time%"), std::string::npos) << s;
  Shell("tmux kill-session" + target + " 2>/dev/null");
}

}  // namespace
}  // namespace qv
