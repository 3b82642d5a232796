// The agent's start-up line, dry run, and one capture loop per device.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/capture_builder.h"
#include "support/process.h"

namespace qv {
namespace {

using namespace testsupport;

TEST(Startup, LineAndDryRun) {
  CaptureBuilder empty;
  std::string path = ::testing::TempDir() + "qv-startup-empty.pcap";
  ASSERT_TRUE(empty.Write(path));
  auto r = RunProcess(QV_BINARY, {"-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false", "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
                                  "--log-type", "stderr", "--binding", "0.0.0.0:27017",
                                  "--dump-file", path, "--dry-run", "--capture-subsampling", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[INFO] pid[") , std::string::npos);
  EXPECT_NE(r.err.find("] qv-mongo-query version 1.6.681 (sync/1) on host 42 starting, binding to "
                       "0.0.0.0:27017 (IPv6 auto->disabled) maxConn=4000 maxDigestSlots=5000, "
                       "subsampling 2**2, sending to 127.0.0.1:8032 and http://127.0.0.1:9\n"),
            std::string::npos)
      << r.err;
  auto plain = RunProcess(QV_BINARY, {"-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false", "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
                                      "--log-type", "stderr", "--binding", "[::1]:27017",
                                      "--dump-file", path, "--dry-run", "--capture-mode", "AUTO"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("(auto/1) on host 42 starting, binding to [::1]:27017 (IPv6 "
                           "auto->enabled) maxConn=4000 maxDigestSlots=5000, sending to"),
            std::string::npos)
      << plain.err;
}

// Live capture on every interface of this host that carries the binding: one
// loop per device, all but the last on their own threads.
TEST(Startup, OneCaptureLoopPerDevice) {
  std::vector<std::string> ifaces;
  for (auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    ifaces.push_back(e.path().filename());
  }
  if (ifaces.size() < 2 || ::geteuid() != 0) GTEST_SKIP() << "needs two interfaces and root";
  std::string log = ::testing::TempDir() + "qv-devices.log";
  const std::string lockDir = testsupport::TestLockDir();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(QV_BINARY, QV_BINARY, "-config-file=", "--lock-dir", lockDir.c_str(), "-fetch-config=false", "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
          "--log-type", "stderr", "--binding", "127.0.0.1:1", "--dry-run", nullptr);
    _exit(127);
  }
  std::string text;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text.find("Applying filter", text.find("sniffer agent for device 1 of")) != std::string::npos) break;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(text.find("Capture devices ("), std::string::npos) << text;
  EXPECT_NE(text.find("creating qv-mongo-query sniffer agent for device 0 of "), std::string::npos) << text;
  EXPECT_NE(text.find("creating qv-mongo-query sniffer agent for device 1 of "), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
