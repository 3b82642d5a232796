// Arbitrary bytes cut into messages in both directions, and every validator
// on the bytes as a payload.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/packet.h"
#include "log/log.h"
#include "mongo/wire.h"

namespace {
using namespace qv;

void CutAll(const uint8_t* data, size_t size, bool isRequest) {
  tcp::TcpStream s;
  // Two packets, so that reads cross a boundary.
  size_t half = size / 2;
  auto a = std::make_shared<capture::TcpPacket>();
  a->SetBorrowedPayload(data, half);
  auto b = std::make_shared<capture::TcpPacket>();
  b->Seq = static_cast<uint32_t>(half);
  b->SetBorrowedPayload(data + half, size - half);
  s.packets = {a, b};
  tcp::TcpReader r(&s);
  for (int i = 0; i < 64; ++i) {
    Error err;
    auto m = mongo::GetMsg(r, isRequest, &err);
    if (!m) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::DISABLED);
  CutAll(data, size, true);
  CutAll(data, size, false);
  std::span<const uint8_t> p(data, size);
  for (auto v : {mongo::validator_OP_QUERY, mongo::validator_OP_GET_MORE, mongo::validator_OP_UPDATE,
                 mongo::validator_OP_INSERT, mongo::validator_OP_DELETE,
                 mongo::validator_OP_KILL_CURSORS, mongo::validator_OP_REPLY}) {
    Error err;
    (void)v(p, false, &err);
    (void)v(p, true, &err);
  }
  return 0;
}
