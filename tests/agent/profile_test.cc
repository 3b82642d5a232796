// Profile upload: the option's errors, and each profile type recorded and
// uploaded to the local HTTPS backend, an upload failure not stopping the
// next one.
#include "agent/profile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/backend.h"
#include "support/log_capture.h"

namespace qv::prof {
namespace {

using testsupport::Answer;
using testsupport::BackendTest;
using testsupport::RecordedRequest;

TEST(Profile, OptionErrors) {
  struct Case {
    const char* opts;
    const char* error;     // the start of the error text
    const char* infoLine;  // logged before it, or nullptr
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration", nullptr},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration", nullptr},
      {"cpu/10x", "prof: bad duration in option 'cpu/10x': ", nullptr},
      {"heap/0s", "prof: bad duration in option 'heap/0s': not positive", nullptr},
      {"cpu/-1m", "prof: bad duration in option 'cpu/-1m': not positive", nullptr},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'", "will send disk profile every 1m0s"},
      {"block/1s", "prof: bad profile type in option 'block/1s'", "will send block profile every 1s"},
      {"threadcreate/1s", "prof: bad profile type in option 'threadcreate/1s'", nullptr},
  };
  api::Client client("http://127.0.0.1:9", "t");
  Channel<int> quit(0);
  for (const auto& c : cases) {
    testsupport::ScopedLogCapture logs;
    Error err = Profile(&client, 42, "qv-mongo-query", c.opts, quit);
    ASSERT_TRUE(err) << c.opts;
    EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    if (c.infoLine) {
      EXPECT_NE(logs.All().find(c.infoLine), std::string::npos) << logs.All();
    }
  }
}

std::string Base64Decoded(const std::string& jsonBody) {
  const std::string b64 = nlohmann::json::parse(jsonBody).get<std::string>();
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class ProfileUpload : public BackendTest {
 protected:
  // Runs Profile on `opts` until the backend has `uploads` of that type (the
  // first answered 500), then stops it; returns the uploads' bytes.
  std::vector<std::string> RunUploads(const std::string& type, const std::string& opts,
                                      size_t uploads, std::string* logText) {
    ProfileUpload& t = *this;
  const std::string path = "/v2/hosts/42/agents/qv-mongo-query/profiles/" + type;
  std::atomic<int> seen{0};
  t.backend->SetScenario([&](const RecordedRequest& r) {
    if (r.path == path && seen.fetch_add(1) == 0) return Answer{500, "{}", {}};
    return Answer{200, "{}", {}};
  });
  testsupport::ScopedLogCapture logs;
  Channel<int> quit(0);
  Error err;
  std::thread task([&] { err = Profile(&t.client, 42, "qv-mongo-query", opts, quit); });
  for (int i = 0; i < 1000 && t.Named(path).size() < uploads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  quit.Close();
  task.join();
  EXPECT_FALSE(err) << err.Text();
  *logText = logs.All();
  std::vector<std::string> out;
  for (const auto& r : t.Named(path)) {
    EXPECT_EQ(r.method, "POST");
    out.push_back(Base64Decoded(r.body));
  }
  return out;
  }
};

TEST_F(ProfileUpload, ThreadStacksNameEveryThread) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    pthread_setname_np(pthread_self(), "qv-test-busy");
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::string logText;
  auto got = RunUploads("threads", "threads/100ms", 2, &logText);
  stop.store(true);
  busy.join();
  ASSERT_GE(got.size(), 2u);
  const std::string& text = got[1];
  EXPECT_EQ(text.rfind("threads: ", 0), 0u) << text;
  const size_t at = text.find(" qv-test-busy\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(text.find('\n', at) + 1, 5, "  #0 "), 0) << "its stack follows";
  EXPECT_NE(logText.find("will send threads profile every 100ms"), std::string::npos);
  EXPECT_NE(logText.find("HTTP Status Code: 500"), std::string::npos) << "the failure is a warning";
  EXPECT_NE(logText.find("sent profile OK"), std::string::npos) << "and the next upload goes on";
}

TEST_F(ProfileUpload, CpuAndHeapProfilesInGperftoolsFormats) {
  if (!Available("cpu")) GTEST_SKIP() << "no gperftools in this build";
  std::string logText;
  // Some work to sample.
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop.load()) x = x + 1;
  });
  auto cpu = RunUploads("cpu", "cpu/200ms", 2, &logText);
  stop.store(true);
  spin.join();
  ASSERT_GE(cpu.size(), 2u);
  // The binary CPU profile's header: 0, 3 (header words), 0 (version).
  ASSERT_GE(cpu[1].size(), 5 * sizeof(uintptr_t));
  uintptr_t head[3];
  std::memcpy(head, cpu[1].data(), sizeof head);
  EXPECT_EQ(head[0], 0u);
  EXPECT_EQ(head[1], 3u);
  EXPECT_EQ(head[2], 0u);

  auto heap = RunUploads("heap", "heap/100ms", 2, &logText);
  ASSERT_GE(heap.size(), 2u);
  EXPECT_EQ(heap[1].rfind("heap profile:", 0), 0u) << heap[1].substr(0, 80);
}

}  // namespace
}  // namespace qv::prof
