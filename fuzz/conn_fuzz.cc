// A whole connection fed arbitrary request and response bytes. The input is
// a series of chunks: a control byte (bit 0: direction, bits 1-2: sequence
// jitter), a length byte, then that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "log/log.h"
#include "mongo/state.h"
#include "tcp/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  log::SetLevel(log::DISABLED);
  mongo::EventQueue q(100000);
  auto h = std::make_unique<mongo::MongoDBConnectionState>(&q);
  h->OnClear();
  auto c = std::make_shared<tcp::TcpConnection>(1, std::move(h));
  uint32_t seq[2] = {1000, 5000};
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t ctl = data[i];
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    bool req = ctl & 1;
    capture::TcpPacket p;
    p.IsRequest = req;
    p.Seq = seq[req] - ((ctl >> 1) & 3) * 7;
    p.AckSeq = seq[!req];
    p.Flags = (ctl & 0x80) ? capture::kSYN : capture::kACK;
    p.SetBorrowedPayload(data + i, len);
    c->pushPacket(p, (ctl & 0x40) != 0, true);
    seq[req] += static_cast<uint32_t>(len);
    i += len;
    query::QueryEventRef e;
    while (q.TryRecv(&e) == mongo::EventQueue::Status::Value) (void)e->Text();
  }
  c->close(true);
  query::QueryEventRef e;
  while (q.TryRecv(&e) == mongo::EventQueue::Status::Value) (void)e->Text();
  return 0;
}
