// Captures of real MongoDB traffic made by others: every frame of a monitored
// server reaches the capture loop, and every message is delivered whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/recording_handler.h"
#include "tcp/sniffer.h"

namespace qv::tcp {
namespace {

namespace fs = std::filesystem;

const fs::path kCaptures = fs::path(QV_SOURCE_DIR) / ".." / "shared" / "captures";

// Frames of the file to or from one of the endpoints, counted independently
// of the sniffer.
size_t MonitoredFrames(const std::string& path, const std::vector<capture::TcpAddr>& servers) {
  char ebuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), ebuf);
  if (!p) return 0;
  int link = pcap_datalink(p);
  size_t n = 0;
  pcap_pkthdr* h;
  const u_char* bytes;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    capture::TcpPacket pk;
    if (!capture::NewPacketAllocless(*h, bytes, link, &pk)) continue;
    for (const auto& s : servers) {
      if (DstKey(pk) == KeyOf(s) || SrcKey(pk) == KeyOf(s)) {
        ++n;
        break;
      }
    }
  }
  pcap_close(p);
  return n;
}

TEST(RealCaptures, EveryFrameOfAServerIsClassified) {
  if (!fs::exists(kCaptures)) GTEST_SKIP() << "no shared captures at " << kCaptures;
  struct Case {
    const char* file;
    const char* binding;
    size_t requests, responses;  // messages delivered whole
  } cases[] = {
      {"mongodb_find.pcap", "172.17.0.7:27017", 2, 2},
      {"mongodb_inserts.pcap", "172.17.0.7:27017", 5, 5},
      {"mongodb_create_collection.pcap", "172.17.0.7:27017", 4, 4},
      {"mongodb_use_db.pcap", "172.17.0.7:27017", 1, 1},
      {"mongo_one_row.pcap", "127.0.0.1:27017", 1, 1},
      {"mongodb_more_rows.pcap", "127.0.0.1:27017", 1, 1},
      {"mongodb_invalid_opcode_2269.pcap", "127.0.0.1:27017", 3, 0},
      {"mongodb-sa-sa-1.pcap", "192.168.2.2:27017", 4, 4},
      {"mongodb_insert_duplicate_key.pcap", "127.0.0.1:27018,127.0.0.1:27017", 3, 3},
      {"compressed.pcap", "127.0.0.1:27017", 6, 6},
  };
  for (const auto& c : cases) {
    std::string path = (kCaptures / c.file).string();
    for (auto mode : {CapSync, CapAsync}) {
      auto log = std::make_shared<testsupport::CallLog>();
      Error err;
      auto s = NewTcpDumpSniffer(path, c.binding, false, true, 0, nullptr,
                                 testsupport::RecordingFactory(log), &err);
      ASSERT_TRUE(s) << c.file << ": " << err.Text();
      auto servers = s->bindings;
      s->SetSyncMode(mode);
      s->ReportIncompletePayload(true);
      auto gen = std::dynamic_pointer_cast<capture::LibpcapTcpPacketGenerator>(s->handle);
      auto* pcap = &gen->Handle();
      auto keep = gen;  // the sniffer forgets its source when it ends
      s->Run(4000);
      EXPECT_EQ(pcap->PktCount(), MonitoredFrames(path, servers)) << c.file;
      size_t req = 0, rsp = 0;
      for (auto& m : log->Messages()) (m[1] == 'E' ? req : rsp)++;
      EXPECT_EQ(req, c.requests) << c.file << " mode " << int(mode);
      EXPECT_EQ(rsp, c.responses) << c.file << " mode " << int(mode);
    }
  }
}

}  // namespace
}  // namespace qv::tcp
