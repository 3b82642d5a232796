#pragma once
// One MongoDB connection driven through the TCP ordering layer, for tests:
// requests and replies are pushed as segments, events read off its queue.
#include <memory>
#include <vector>

#include "mongo/session/state.h"
#include "tcp/connection.h"

namespace qv::mongo::testing {

using Ev = std::shared_ptr<MongoQueryEvent>;

struct Conn {
  EventQueue q{10000};
  tcp::StreamBudget budget;  // declared before the connection, which charges it
  std::shared_ptr<tcp::TcpConnection> c;
  uint32_t cseq = 1000, sseq = 5000;
  int64_t clockUs = 1700000000000000;

  Conn() {
    auto h = std::make_unique<MongoDBConnectionState>(&q);
    h->OnClear();
    c = std::make_shared<tcp::TcpConnection>(1, std::move(h), &budget);
  }
  MongoDBConnectionState& S() { return *static_cast<MongoDBConnectionState*>(c->Handler()); }

  using Bytes = std::vector<uint8_t>;
  void Send(bool req, const Bytes& b, size_t segments) {
    size_t per = (b.size() + segments - 1) / segments;
    for (size_t off = 0; off < b.size(); off += per) {
      Bytes part(b.begin() + static_cast<long>(off),
                 b.begin() + static_cast<long>(std::min(b.size(), off + per)));
      capture::TcpPacket p;
      p.IsRequest = req;
      p.Seq = req ? cseq : sseq;
      p.AckSeq = req ? sseq : cseq;
      p.Flags = capture::kACK;
      p.Ts = capture::Timestamp(std::chrono::microseconds(clockUs));
      clockUs += 1000;
      p.SetBorrowedPayload(part.data(), part.size());
      c->pushPacket(p);
      (req ? cseq : sseq) += static_cast<uint32_t>(part.size());
    }
  }
  // The connection's start (both SYNs): its first bytes are a message's.
  void Syn() {
    for (bool req : {true, false}) {
      capture::TcpPacket p;
      p.IsRequest = req;
      p.Seq = (req ? cseq : sseq) - 1;
      p.Flags = capture::kSYN | (req ? 0 : capture::kACK);
      c->pushPacket(p);
    }
  }
  // n bytes of one direction that the source knows it lost.
  void Lose(bool req, size_t n) {
    c->SkipLost(req, n, capture::Timestamp(std::chrono::microseconds(clockUs)));
    (req ? cseq : sseq) += static_cast<uint32_t>(n);
  }
  // Each of `parts` as one segment.
  void Segments(bool req, const std::vector<Bytes>& parts) {
    for (const auto& b : parts) Send(req, b, 1);
  }
  void Req(const Bytes& b, size_t segments = 1) { Send(true, b, segments); }
  void Rsp(const Bytes& b, size_t segments = 1) { Send(false, b, segments); }
  std::vector<Ev> Events() {
    std::vector<Ev> out;
    query::QueryEventRef e;
    while (q.TryRecv(&e) == EventQueue::Status::Value) out.push_back(std::static_pointer_cast<MongoQueryEvent>(e));
    return out;
  }
};

}  // namespace qv::mongo::testing
