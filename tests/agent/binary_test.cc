// The qv-mongo-query binary's print-and-exit options and mandatory checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/process.h"

namespace qv {
namespace {

using qv::testsupport::RunProcess;

testsupport::ProcessResult RunAgent(std::vector<std::string> args,
                                    std::vector<std::string> env = {}) {
  // Keep the host's configuration files out of the tests.
  args.insert(args.begin(), {"-config-file=", "--lock-dir", testsupport::TestLockDir(),
                             "-fetch-config=false", "-api-uri=http://127.0.0.1:9"});
  return RunProcess(QV_BINARY, args, env);
}

TEST(Binary, PrintAndExitOptions) {
  auto v = RunAgent({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "qv-mongo-query version 1.6.681\n");

  // The version is printed before the environment and files are read: a
  // missing named configuration file does not matter yet.
  auto early = RunProcess(QV_BINARY, {"-config-file=/nonexistent/x.json", "--lock-dir",
                                      testsupport::TestLockDir(), "--version"});
  EXPECT_EQ(early.status, 0);
  EXPECT_EQ(early.out, "qv-mongo-query version 1.6.681\n");

  auto help = RunAgent({"--help"}, {"QV_AGGR_URI=10.1.1.1:9"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("qv-mongo-query is "));
  EXPECT_NE(help.out.find("  -binding=\"\"                  This is a list of comma separated bind "
                          "strings as seen in /proc/net/tcp\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("  -max-conn=\"4000\"             Track at most this many connections "
                          "(from 1 to 10000000)\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("  -aggr-uri                    \"10.1.1.1:9\"\n"), std::string::npos);
  EXPECT_EQ(help.out.find("-dump-file"), std::string::npos);
  EXPECT_NE(help.out.find("If enabled, writes to the API and the aggregator are muted\n"),
            std::string::npos);
  EXPECT_EQ(help.out.find("-digest-sort"), std::string::npos);
  EXPECT_EQ(help.out.find("  -h="), std::string::npos);

  auto secret = RunAgent({"--help-secret", "--api-token", "tok-123", "--proxy-uri",
                          "http://bob:pw@proxy:3128", "--api-uri", "https://api:k3y@api.example"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_NE(secret.out.find("  -dump-file=\"\""), std::string::npos);
  EXPECT_NE(secret.out.find("  -digest-sort=\"aggressive\""), std::string::npos);
  EXPECT_NE(secret.out.find("  -rtime-warn=\"1h0m0s\""), std::string::npos);
  EXPECT_NE(secret.out.find("  -robust-timeout=\"5s\""), std::string::npos);
  EXPECT_NE(secret.out.find("  -api-token                   \"********\"\n"), std::string::npos);
  EXPECT_NE(secret.out.find("\"http://bob:********@proxy:3128\""), std::string::npos);
  EXPECT_EQ(secret.out.find("tok-123"), std::string::npos);
  EXPECT_EQ(secret.out.find(":pw@"), std::string::npos);
  EXPECT_NE(secret.out.find("\"https://api:********@api.example\""), std::string::npos);
  EXPECT_EQ(secret.out.find("k3y"), std::string::npos);

  auto build = RunAgent({"--build-version"});
  EXPECT_EQ(build.status, 0);
  EXPECT_TRUE(std::regex_search(build.out, std::regex(R"(^built \S+ with .+ for \S+ from \S+\n$)")))
      << build.out;

  auto lic = RunAgent({"--license"});
  EXPECT_EQ(lic.status, 0);
  EXPECT_NE(lic.out.find("Quorvane"), std::string::npos);
}

TEST(Binary, MandatoryOptionsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "api-token flag required."},
      {{"--host-id", "0"}, "api-token flag required."},
      {{"--api-token", "t"}, "host-id flag required."},
      {{"--api-token", "t", "--host-id", "42", "--log-type", "stderr"}, "binding flag required."},
      {{"--api-token", "t", "--host-id", "42", "--log-type", "bogus"},
       "illegal value for --log-type: bogus"},
      {{"--api-token", "t", "--host-id", "42", "--log-type", "stderr", "--binding", "db:1"},
       "invalid binding db:1"},
      {{"--api-token", "t", "--host-id", "42", "--log-type", "stderr", "--binding",
        "ns1@(0.0.0.0:27017)"},
       "invalid binding namespace ns1@(0.0.0.0:27017)"},
      {{"--api-token", "t", "--host-id", "42", "--log-type", "stderr", "--binding", "1.2.3.4:1",
        "--capture-mode", "fast"},
       "Unknown capture mode"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--api-token", "t", "--host-id", "1", "--max-query-slots", "0"},
       "max-query-slots must be from 1 to 10000000 (got 0)"},
      {{"--api-token", "t", "--host-id", "1", "--max-conn", "0"},
       "max-conn must be from 1 to 10000000 (got 0)"},
      {{"--api-token", "t", "--host-id", "1", "--max-conn", "-1"},
       "max-conn must be from 1 to 10000000 (got -1)"},
      {{"--api-token", "t", "--host-id", "1", "--max-sample-slots", "45806"},
       "max-sample-slots must be from 1 to 45805 (got 45806)"},
      {{"--api-token", "t", "--host-id", "1", "--sample-batch-size", "0"},
       "sample-batch-size must be from 1 to 10000 (got 0)"},
      {{"--digest-strip", "everything"},
       "invalid value \"everything\" for flag -digest-strip: value not allowed"},
      // Sampling patterns are compiled before any task starts.
      {{"--api-token", "t", "--host-id", "1", "--log-type", "stderr", "--binding",
        "127.0.0.1:27017", "--query-audit-pattern", "("},
       "Invalid audit pattern: missing ): ("},
      {{"--api-token", "t", "--host-id", "1", "--log-type", "stderr", "--binding",
        "127.0.0.1:27017", "--query-whitelist-pattern", "["},
       "Invalid whitelist pattern: missing ]: ["},
      {{"--api-token", "t", "--host-id", "1", "--log-type", "stderr", "--binding",
        "127.0.0.1:27017", "--query-blacklist-pattern", "a**"},
       "Invalid blacklist pattern: bad repetition operator: **"},
  };
  const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (.*)\n$)");
  for (const auto& c : cases) {
    auto r = RunAgent(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ(m[1], c.message);
  }
}

TEST(Binary, LogFileInLogDir) {
  std::string dir = ::testing::TempDir() + "qv-binary-logdir";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // An empty capture file: the agent starts, reads it and ends.
  testsupport::CaptureBuilder empty;
  ASSERT_TRUE(empty.Write(dir + "/empty.pcap"));
  auto r =
      RunAgent({"--api-token", "t", "--host-id", "42", "--log-dir", dir, "--binding",
                "10.0.0.5:27017,10.0.0.5:28017", "--dump-file", dir + "/empty.pcap", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir + "/qv-mongo-query_42.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[INFO] pid["), std::string::npos);
  EXPECT_NE(text.find("Removed HTTP endpoint from bindings: (10.0.0.5:27017,10.0.0.5:28017) => "
                      "(10.0.0.5:27017)"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Binary, DumpFileRunsToTheEndOfTheFile) {
  testsupport::CaptureBuilder b;
  testsupport::Conversation c(b, {"10.0.0.9", 4000}, {"127.0.0.1", 27017});
  c.Handshake();
  c.Request(testsupport::OpQuery(1, "shop.users", testsupport::Doc().Int32("a", 1)));
  c.Response(testsupport::OpReply(2, 1, {testsupport::Doc()}));
  std::string path = ::testing::TempDir() + "qv-binary-dump.pcap";
  ASSERT_TRUE(b.Write(path));
  auto r = RunProcess(
      QV_BINARY, {"-config-file=", "--lock-dir", testsupport::TestLockDir(), "--api-token", "t",
                  "--host-id", "9", "--log-type", "stderr", "--binding", "0.0.0.0:27017",
                  "--dump-file", path, "--capture-mode", "async", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // In a capture file the unspecified address is any address: the port alone.
  EXPECT_NE(
      r.err.find(
          "[QVtestDEV] Applying filter: ip and tcp and ((dst port 27017) or (src port 27017))"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("qv-mongo-query version 1.6.681 exiting main"), std::string::npos) << r.err;

  auto missing =
      RunProcess(QV_BINARY, {"-config-file=", "--lock-dir", testsupport::TestLockDir(),
                             "--api-token", "t", "--host-id", "9", "--log-type", "stderr",
                             "--binding", "0.0.0.0:27017", "--dump-file", "/nonexistent/x.pcap"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("[FATAL] pid["), std::string::npos);
  EXPECT_NE(missing.err.find("error creating sniffer: OpenOffline(/nonexistent/x.pcap) failed: "),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A configuration file must be a regular file of at most 1 MiB: a link to
// /dev/zero, a FIFO no one writes, a file of 200 MB, JSON nested too deep
// and bytes that are no JSON each end the start at once with status 1 and
// a line that names the file, in bounded memory, and no secret of the file
// is printed.
TEST(Binary, HostileConfigurationFilesEndTheStartClearly) {
  const std::string dir = ::testing::TempDir() + "qv-hostile-config-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name, std::ios::binary) << body;
    return dir + "/" + name;
  };
  struct Case {
    std::string path;
    std::string error;
  };
  std::filesystem::create_symlink("/dev/zero", dir + "/zero.json");
  ASSERT_EQ(mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  {
    std::ofstream big(dir + "/big.json");
    big << "{\"api-token\": \"s3cr3t\"}";
  }
  std::filesystem::resize_file(dir + "/big.json", 200 << 20);
  const std::vector<Case> cases = {
      {dir + "/zero.json", ": not a regular file"},
      {dir + "/fifo.json", ": not a regular file"},
      {dir + "/big.json", ": larger than 1048576 bytes"},
      {write("deep.json", "{\"api-token\": \"s3cr3t\", \"x\": " + std::string(100000, '[')),
       ": nesting deeper than 64 levels"},
      {write("nul.json", std::string("{\"api-token\": \"s3cr3t\0\0\", \"host-id\": 1}", 36)),
       ": invalid JSON at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProcess(QV_BINARY,
                        {"-config-file=" + c.path, "--lock-dir", testsupport::TestLockDir(),
                         "--api-token", "t", "--host-id", "1", "--log-type", "stderr"},
                        {}, std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.path + c.error), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("s3cr3t"), std::string::npos);
    EXPECT_LT(r.maxRssKiB, 64 * 1024);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Run by hand as root, the agent writes its lock, log and query log in
// directories others may write in: a link planted there by another user is
// never followed (nothing is created at its target), and a directory that
// is not this user's or root's, or that anyone may change, is refused.
TEST(Binary, PlantedLinksAndUnsafeDirectoriesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's links needs root";
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 65534;
  const std::string shared = ::testing::TempDir() + "qv-planted-" + std::to_string(::getpid());
  fs::remove_all(shared);
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp
  testsupport::CaptureBuilder empty;
  ASSERT_TRUE(empty.Write(shared + "/empty.pcap"));
  auto plant = [&](const std::string& name, const std::string& target) {
    const std::string link = shared + "/" + name;
    fs::create_symlink(shared + "/" + target, link);
    EXPECT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
  };
  auto dir = [&](const std::string& name, mode_t mode, uid_t owner) {
    const std::string p = shared + "/" + name;
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  plant("qv-mongo-query_42", "lock-target");
  plant("qv-mongo-query_42.log", "log-target");
  plant("queries.csv", "queries-target");
  const std::vector<std::string> base = {"--api-token", "t",
                                         "--host-id",   "42",
                                         "--binding",   "127.0.0.1:27017",
                                         "--dump-file", shared + "/empty.pcap",
                                         "--run-dir",   shared};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {"lock link",
       {"--log-type", "stderr", "--lock-dir", shared},
       1,
       "[FATAL] pid[%] error opening the lock file: open " + shared +
           "/qv-mongo-query_42: a symbolic link: refusing to follow it"},
      {"log link",
       {"--log-type", "file", "--log-dir", shared},
       1,
       "open " + shared + "/qv-mongo-query_42.log: a symbolic link: refusing to follow it"},
      {"query-log link",
       {"--log-type", "stderr", "--query-log", shared + "/queries.csv"},
       0,
       "[WARN] pid[%] couldn't open " + shared + "/queries.csv to log queries: open " + shared +
           "/queries.csv: a symbolic link: refusing to follow it"},
      {"lock dir of another user",
       {"--log-type", "stderr", "--lock-dir", dir("theirs", 0755, kOther)},
       1,
       "error creating locking directory (" + shared + "/theirs): " + shared +
           "/theirs: a directory owned by uid 65534, neither this user (uid 0) nor root"},
      {"log dir anyone may change",
       {"--log-type", "file", "--log-dir", dir("open", 0777, 0)},
       1,
       "log-dir " + shared + "/open: a directory others may write in without the sticky bit"},
      {"run dir of another user",
       {"--log-type", "stderr", "--run-dir", dir("run", 0755, kOther)},
       1,
       "run-dir " + shared + "/run: a directory owned by uid 65534"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    std::string said = c.said;
    const auto pid = said.find('%');
    if (pid != std::string::npos) {
      // The pid is the run's own: match around it.
      EXPECT_NE(r.err.find(said.substr(0, pid)), std::string::npos) << c.name << ": " << r.err;
      said = said.substr(said.find(']', pid) + 1);
    }
    EXPECT_NE(r.err.find(said), std::string::npos) << c.name << ": " << r.err;
  }
  for (const char* target : {"lock-target", "log-target", "queries-target"}) {
    EXPECT_FALSE(fs::exists(shared + "/" + target)) << target << " was created";
  }
  fs::remove_all(shared);
}

}  // namespace
}  // namespace qv
