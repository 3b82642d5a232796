// The local stream connection to the metrics agent: dialling and its
// errors, the listener, reads and writes with deadlines, closing from
// another thread, and the peer-credential checks on both ends.
#include "telemetry/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::telemetry::pipe {
namespace {

using namespace std::chrono_literals;

class Pipe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/ipc";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

TEST_F(Pipe, DialErrors) {
  PipeError err;
  // No limit: no attempt at all.
  EXPECT_EQ(DialTimeout(path, 0ns, &err), nullptr);
  EXPECT_EQ(err.Text(), "Timed out waiting for pipe '" + path + "' to come available");
  EXPECT_TRUE(err.Is(Errc::kTimeout));
  // Nobody there: tried until the limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DialTimeout(path, 100ms, &err), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(Errc::kTimeout)) << err.Text();
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
  // A stop channel closed meanwhile ends the tries long before the limit.
  Channel<int> stop(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    stop.Close();
  });
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_EQ(DialTimeout(path, 60s, &err, &stop), nullptr);
  closer.join();
  EXPECT_TRUE(err.Is(Errc::kTimeout)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 30s);
  // Ill-formed: at once, not retried.
  for (const std::string& bad : {std::string(), std::string(200, 'x'), dir + "/file/ipc"}) {
    if (bad == dir + "/file/ipc") std::ofstream(dir + "/file") << "x";
    EXPECT_EQ(DialTimeout(bad, 1s, &err), nullptr);
    EXPECT_EQ(err.Text(), "Invalid pipe address '" + bad + "'.") << bad;
    EXPECT_FALSE(err.Is(Errc::kTimeout));
  }
}

TEST_F(Pipe, RoundTripEndOfStreamAndFileMode) {
  PipeError err;
  auto l = Listen(path, &err);
  ASSERT_TRUE(l) << err.Text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(l->Addr(), path);

  std::shared_ptr<PipeConn> server;
  std::thread accept([&] {
    PipeError e;
    server = l->Accept(&e);
  });
  auto client = DialTimeout(path, 100ms, &err);
  accept.join();
  ASSERT_TRUE(client) << err.Text();
  ASSERT_TRUE(server);
  EXPECT_EQ(client->RemoteAddr(), path);

  const std::string hello = "hello";
  auto w = client->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  EXPECT_EQ(w.n, 5);
  EXPECT_FALSE(w.err);
  uint8_t buf[16];
  auto r = server->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(r.n)), "hello");

  // The other end gone: end of stream, now and later.
  client->Close();
  client.reset();
  for (int i = 0; i < 2; ++i) {
    r = server->Read(buf);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err.Is(Errc::kEndOfStream)) << r.err.Text();
  }
  w = server->Write({buf, 1});
  EXPECT_TRUE(w.err.Is(Errc::kEndOfStream)) << w.err.Text();

  // Closing the listener removes its file; dialling then times out.
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Pipe, DeadlinesAndCloseFromAnotherThread) {
  PipeError err;
  auto l = Listen(path, &err);
  ASSERT_TRUE(l);
  std::shared_ptr<PipeConn> server;
  std::thread accept([&] {
    PipeError e;
    server = l->Accept(&e);
  });
  auto client = DialTimeout(path, 1s, &err);
  accept.join();
  ASSERT_TRUE(client && server);
  uint8_t buf[8];

  // A deadline ahead ends a waiting read.
  client->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = client->Read(buf);
  EXPECT_EQ(r.err.Text(), "Pipe IO timed out waiting for '" + path + "'");
  EXPECT_TRUE(r.err.Is(Errc::kTimeout));
  // One already past, or the zero time, sets no limit: the read waits for data.
  for (auto past : {std::chrono::steady_clock::now() - 1s, SteadyTime{}}) {
    client->SetDeadline(past);
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      uint8_t one = 7;
      server->Write({&one, 1});
    });
    r = client->Read(buf);
    later.join();
    EXPECT_EQ(r.n, 1) << r.err.Text();
  }

  // Close by the owner wakes a read waiting in another thread.
  client->SetDeadline(SteadyTime{});
  std::thread reader([&] { r = client->Read(buf); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client->Close());
  reader.join();
  EXPECT_EQ(r.err.Text(), "Pipe has been closed.");
}

TEST_F(Pipe, ListenerLifecycle) {
  PipeError err;
  // A stale socket file is replaced; a served one, or a plain file, is not.
  {
    auto first = Listen(path, &err);
    ASSERT_TRUE(first);
    EXPECT_EQ(Listen(path, &err), nullptr);
    EXPECT_FALSE(err.Text().empty());
  }
  std::ofstream(dir + "/plain") << "x";
  EXPECT_EQ(Listen(dir + "/plain", &err), nullptr);
  EXPECT_EQ(Listen(dir + "/missing/ipc", &err), nullptr);
  EXPECT_EQ(err.Text(), "Invalid pipe address '" + dir + "/missing/ipc'.");

  auto l = Listen(path, &err);
  ASSERT_TRUE(l) << err.Text();
  // A dialler that starts before the listener accepts is served.
  std::shared_ptr<PipeConn> late;
  std::thread dial([&] {
    PipeError e;
    late = DialTimeout(path, 1s, &e);
  });
  auto s = l->Accept(&err);
  dial.join();
  EXPECT_TRUE(s && late);
  // Closing while an accept waits ends it; a second close is no error; an
  // accept on a closed listener is refused.
  std::thread waiter([&] { s = l->Accept(&err); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(l->Close());
  waiter.join();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "Pipe has been closed.");
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(l->Accept(&err), nullptr);
  EXPECT_EQ(err.Text(), "invalid argument");
}

// Runs `body` in a child process as the user nobody; its exit status.
int AsNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Pipe, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  chmod(dir.c_str(), 0777);
  // Our dial to another user's listener.
  const std::string theirs = dir + "/theirs";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    PipeError e;
    auto l = Listen(theirs, &e);
    chmod(theirs.c_str(), 0666);
    char c = l ? 1 : 0;
    if (::write(ready[1], &c, 1) != 1) _exit(91);
    if (l) l->Accept(&e);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  PipeError err;
  EXPECT_EQ(DialTimeout(theirs, 1s, &err), nullptr);
  EXPECT_EQ(err.Text(), "refused peer of uid 65534");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  // Another user's client at our listener (its file opened up for the
  // test): passed over, and the next client of ours is served.
  auto l = Listen(path, &err);
  ASSERT_TRUE(l);
  chmod(path.c_str(), 0666);
  std::shared_ptr<PipeConn> s;
  std::thread accept([&] {
    PipeError e;
    s = l->Accept(&e);
  });
  EXPECT_EQ(AsNobody([&] {
              PipeError e;
              auto conn = DialTimeout(path, 1s, &e);
              if (!conn) return 2;
              uint8_t b[1];
              auto r = conn->Read(b);  // closed by the listener
              return r.err.Is(Errc::kEndOfStream) ? 0 : 3;
            }),
            0);
  auto mine = DialTimeout(path, 1s, &err);
  accept.join();
  ASSERT_TRUE(s && mine);
  const uint8_t x = 1;
  mine->Write({&x, 1});
  uint8_t b[1];
  EXPECT_EQ(s->Read(b).n, 1) << "the accepted connection is ours";
}

}  // namespace
}  // namespace qv::telemetry::pipe
