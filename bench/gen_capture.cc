// gen_capture: writes a capture of small find/reply pairs for the end-to-end
// benchmark.
//
//   gen_capture <file> [pairs=1000000] [connections=2000] [families=8] [wire=legacy] [segments=1]
// Each connection has a client host of its own (10.3.x.y and up). `wire`:
// legacy (OP_QUERY finds and OP_REPLY), opmsg (find commands in OP_MSG with
// the session and cluster-time fields a 6.x driver adds, replies with
// cursor.firstBatch), or snappy, zlib, zstd (those OP_MSG in OP_COMPRESSED).
// `burst`: every connection sends one request of about 1 MiB, their
// segments interleaved so that all are buffered at once, then each is
// answered (`pairs` is ignored). `segments` > 1: each reply carries about
// that many full-size (1448-byte) segments of documents, and comes in them.
#include <cstdio>
#include <string>
#include <vector>

#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/wire_builder.h"

// n in base 26 with the letters a..z ("a", "b", ..., "ba", ...).
std::string Letters(size_t n) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return out;
}

int main(int argc, char** argv) {
  using namespace qv::testsupport;
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_capture <file> [pairs] [connections]\n");
    return 2;
  }
  size_t pairs = argc > 2 ? std::stoul(argv[2]) : 1000000;
  int conns = argc > 3 ? std::stoi(argv[3]) : 2000;
  size_t families = argc > 4 ? std::stoul(argv[4]) : 8;
  if (families == 0) families = 1;
  const std::string wire = argc > 5 ? argv[5] : "legacy";
  const size_t segments = argc > 6 ? std::max<size_t>(1, std::stoul(argv[6])) : 1;
  int compressor = -1;
  if (wire == "snappy") compressor = 1;
  if (wire == "zlib") compressor = 2;
  if (wire == "zstd") compressor = 3;
  const bool opmsg = wire != "legacy";
  if (opmsg && wire != "opmsg" && wire != "burst" && compressor < 0) {
    std::fprintf(stderr, "unknown wire %s\n", wire.c_str());
    return 2;
  }
  auto timestamp = [](uint32_t secs) {
    std::vector<uint8_t> v(4, 0);
    PutI32(v, static_cast<int32_t>(secs));
    return v;
  };
  auto clusterTime = Doc()
                         .Raw(0x11, "clusterTime", timestamp(1765843200))
                         .Sub("signature", Doc().Bin("hash", 0, std::vector<uint8_t>(20, 0)).Int64("keyId", 0));
  auto wrap = [&](std::vector<uint8_t> m) { return compressor < 0 ? m : WireCompressed(m, static_cast<uint8_t>(compressor)); };
  CaptureBuilder b;
  std::vector<Conversation> cs;
  cs.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    std::string ip = "10." + std::to_string(3 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    cs.emplace_back(b, Endpoint{ip, static_cast<uint16_t>(30000 + i)}, Endpoint{"127.0.0.1", 27017});
  }
  auto reply = Doc().Sub("_id", Doc().Int32("a", 1)).Str("status", "A").Int32("qty", 7);
  // A large reply's documents: about a segment's worth each.
  Doc batch;
  batch.Sub("0", reply);
  for (size_t i = 1; i < segments; ++i) {
    batch.Sub(std::to_string(i), Doc().Int32("n", static_cast<int32_t>(i)).Str("pad", std::string(1400, 'p')));
  }
  int32_t id = 1;
  if (wire == "burst") {
    std::vector<std::vector<uint8_t>> reqs;
    for (int i = 0; i < conns; ++i) {
      reqs.push_back(OpQuery(id + 2 * i, "shop.blobs", Doc().Str("blob", std::string(1 << 20, 'b'))));
    }
    constexpr size_t kSeg = 1448;
    for (size_t off = 0; off < reqs[0].size(); off += kSeg) {
      for (int i = 0; i < conns; ++i) {
        auto& c = cs[static_cast<size_t>(i)];
        const auto& r = reqs[static_cast<size_t>(i)];
        const size_t n = std::min(kSeg, r.size() - off);
        c.SegmentAt(true, c.ClientSeq(), std::vector<uint8_t>(r.begin() + static_cast<long>(off),
                                                              r.begin() + static_cast<long>(off + n)));
        c.Advance(true, static_cast<uint32_t>(n));
      }
    }
    for (int i = 0; i < conns; ++i) cs[static_cast<size_t>(i)].Response(OpReply(id + 2 * i + 1, id + 2 * i, {reply}));
    if (!b.Write(argv[1])) return 1;
    std::printf("wrote %s: %d requests of 1 MiB, interleaved, %zu frames\n", argv[1], conns, b.Count());
    return 0;
  }
  for (size_t k = 0; k < pairs;) {
    for (auto& c : cs) {
      // `families` shapes (eight by default): the collection, and past
      // eight a field name, vary; the values never make a family.
      size_t f = k % families;
      auto doc = Doc().Str("status", "A").Int32("n", id);
      // Names in letters: the digest collapses the digits of names, so
      // "f12" and "f13" would be one family.
      if (families > 8) doc.Int32("f" + Letters(f / 8), 1);
      const std::string coll = "orders" + Letters(f % 8);
      if (opmsg) {
        auto find = Doc()
                        .Str("find", coll)
                        .Sub("filter", doc)
                        .Sub("lsid", Doc().Bin("id", 4, std::vector<uint8_t>(16, static_cast<uint8_t>(k))))
                        .Sub("$clusterTime", clusterTime)
                        .Str("$db", "shop");
        auto cursor = Doc()
                          .Sub("cursor", Doc().Array("firstBatch", batch).Int64("id", 0).Str("ns", "shop." + coll))
                          .Double("ok", 1)
                          .Sub("$clusterTime", clusterTime)
                          .Raw(0x11, "operationTime", timestamp(1765843200));
        c.Request(wrap(WireOpMsg(id, 0, 0, find)));
        c.Response(wrap(WireOpMsg(id + 1, id, 0, cursor)), segments);
      } else {
        c.Request(OpQuery(id, "shop." + coll, doc));
        c.Response(OpReply(id + 1, id, {reply}));
      }
      id += 2;
      if (++k == pairs) break;
    }
  }
  if (!b.Write(argv[1])) return 1;
  std::printf("wrote %s: %zu pairs over %d connections, %zu frames\n", argv[1], pairs, conns, b.Count());
  return 0;
}
