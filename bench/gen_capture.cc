// gen_capture: writes a capture of small find/reply pairs for the end-to-end
// benchmark.
//
//   gen_capture <file> [pairs=1000000] [connections=2000] [families=8]
// Each connection has a client host of its own (10.3.x.y and up).
#include <cstdio>
#include <string>
#include <vector>

#include "support/bson_builder.h"
#include "support/capture_builder.h"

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
  CaptureBuilder b;
  std::vector<Conversation> cs;
  cs.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    std::string ip = "10." + std::to_string(3 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    cs.emplace_back(b, Endpoint{ip, static_cast<uint16_t>(30000 + i)}, Endpoint{"127.0.0.1", 27017});
  }
  auto reply = Doc().Sub("_id", Doc().Int32("a", 1)).Str("status", "A").Int32("qty", 7);
  int32_t id = 1;
  for (size_t k = 0; k < pairs;) {
    for (auto& c : cs) {
      // `families` shapes (eight by default): the collection, and past
      // eight a field name, vary; the values never make a family.
      size_t f = k % families;
      auto doc = Doc().Str("status", "A").Int32("n", id);
      if (families > 8) doc.Int32("f" + std::to_string(f / 8), 1);
      c.Request(OpQuery(id, "shop.orders" + std::to_string(f % 8), doc));
      c.Response(OpReply(id + 1, id, {reply}));
      id += 2;
      if (++k == pairs) break;
    }
  }
  if (!b.Write(argv[1])) return 1;
  std::printf("wrote %s: %zu pairs over %d connections, %zu frames\n", argv[1], pairs, conns, b.Count());
  return 0;
}
