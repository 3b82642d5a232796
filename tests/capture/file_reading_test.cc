// A capture file read on one processor goes through the loop's own record
// reading for the plain records and the library for the rest. Whatever the
// file, the loop must deliver exactly the packets, in the order, that the
// library's own reading gives, and end with the library's error when the
// file is damaged.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "support/capture_builder.h"
#include "support/log_capture.h"

namespace qv::capture {
namespace {

using testsupport::Bytes;
using testsupport::CaptureBuilder;
using testsupport::Segment;

struct Seen {
  int64_t tsUs;
  uint32_t seq;
  std::vector<uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

Seen Of(const TcpPacket& p) {
  return {std::chrono::duration_cast<std::chrono::microseconds>(p.Ts.time_since_epoch()).count(),
          p.Seq, std::vector<uint8_t>(p.Payload().begin(), p.Payload().end())};
}

std::shared_ptr<Pcap> Open(const std::string& path, const std::string& filter) {
  Error err;
  auto h = Pcap::OpenOffline(path, &err);
  EXPECT_FALSE(err) << err.Text();
  if (!filter.empty()) {
    EXPECT_FALSE(h->Setfilter(filter));
  }
  return h;
}

// The library's reading alone, one packet at a time.
std::vector<Seen> ByTheLibrary(const std::string& path, const std::string& filter) {
  auto h = Open(path, filter);
  std::vector<Seen> out;
  TcpPacket p;
  for (int code; (code = h->NextEx2(&p)) >= 0;) {
    if (code == 1) out.push_back(Of(p));
  }
  return out;
}

// The loop, with the process on one processor.
std::vector<Seen> ByTheLoop(const std::string& path, const std::string& filter, uint32_t* frames,
                            std::string* log) {
  cpu_set_t before;
  EXPECT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &before)) {
      CPU_SET(c, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  testsupport::ScopedLogCapture captured;
  auto h = Open(path, filter);
  std::vector<Seen> out;
  h->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    out.push_back(Of(p));
    return false;
  });
  sched_setaffinity(0, sizeof before, &before);
  *frames = h->PktCount();
  *log = captured.All();
  return out;
}

Segment Seg(uint32_t seq, size_t payload, int64_t ts) {
  Segment s;
  s.src = {"10.0.0.9", 4000};
  s.dst = {"10.0.0.5", 27017};
  s.seq = seq;
  s.tsUsec = ts;
  s.payload = Bytes(payload, static_cast<uint8_t>(seq));
  return s;
}

TEST(FileReading, OneProcessorDeliversWhatTheLibraryReads) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string name;
    std::string path;
    std::string filter;
    std::string logHas;  // the library's error, when the file is damaged
  };
  std::vector<Case> cases;

  // Many records, some large enough to cross the loop's 1 MiB reads.
  CaptureBuilder many;
  for (uint32_t i = 0; i < 3000; ++i) many.Add(Seg(i * 2000, i % 7 == 0 ? 60000 : 40 + i % 300, 1000000 + i));
  ASSERT_TRUE(many.Write(dir + "qv-read-many.pcap"));
  cases.push_back({"many", dir + "qv-read-many.pcap", "", ""});
  cases.push_back({"filtered", dir + "qv-read-many.pcap", "tcp and greater 1000", ""});

  // Cut short in the middle of the last record: the library's error.
  ASSERT_TRUE(many.Write(dir + "qv-read-cut.pcap", 500));
  cases.push_back({"cut", dir + "qv-read-cut.pcap", "", "truncated dump file"});

  // A record longer than the snapshot length in the file's header, between
  // plain ones: the library takes it from there.
  CaptureBuilder overSnap;
  overSnap.snaplen = 400;
  for (uint32_t i = 0; i < 20; ++i) overSnap.Add(Seg(i * 1000, i == 10 ? 900 : 100, 2000000 + i));
  ASSERT_TRUE(overSnap.Write(dir + "qv-read-oversnap.pcap"));
  cases.push_back({"over the snapshot length", dir + "qv-read-oversnap.pcap", "", ""});

  // The same records as pcapng: the library reads all of it.
  ASSERT_TRUE(many.WritePcapng(dir + "qv-read-many.pcapng"));
  cases.push_back({"pcapng", dir + "qv-read-many.pcapng", "", ""});

  // An empty file after its header.
  CaptureBuilder none;
  ASSERT_TRUE(none.Write(dir + "qv-read-empty.pcap"));
  cases.push_back({"empty", dir + "qv-read-empty.pcap", "", ""});

  // The recordings of others, whatever their format.
  const std::filesystem::path shared = std::filesystem::path(QV_SOURCE_DIR) / "../shared/captures";
  if (std::filesystem::exists(shared)) {
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      const auto ext = e.path().extension();
      if (ext == ".pcap" || ext == ".pcapng") cases.push_back({e.path().filename(), e.path(), "", ""});
    }
  }

  {
    uint32_t frames = 0;
    std::string log;
    EXPECT_TRUE(ByTheLoop(dir + "qv-read-many.pcapng", "", &frames, &log) ==
                ByTheLibrary(dir + "qv-read-many.pcap", ""))
        << "pcapng and pcap files of the same records give the same packets";
    EXPECT_EQ(frames, 3000u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t frames = 0;
    std::string log;
    const auto loop = ByTheLoop(c.path, c.filter, &frames, &log);
    const auto lib = ByTheLibrary(c.path, c.filter);
    EXPECT_EQ(loop.size(), lib.size());
    EXPECT_TRUE(loop == lib);
    if (c.logHas.empty()) {
      EXPECT_EQ(log.find("reading stopped"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("reading stopped at an error after " + std::to_string(frames) + " frames: " + c.logHas),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace qv::capture
