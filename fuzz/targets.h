#pragma once
// The bodies of the fuzz targets, shared with the regression test that
// replays every kept input (tests/data/fuzz/<target>/).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "bson/bson.h"
#include "capture/packet.h"
#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/state.h"
#include "mongo/wire.h"
#include "tcp/connection.h"

namespace qv::fuzz {

// Arbitrary bytes as a BSON document: decoded into both destinations, and
// rendered as query text and full text.
inline void Bson(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  bson::D d;
  Error decoded = bson::Unmarshal(in, &d);
  // The in-place reader accepts exactly what the decoder accepts.
  Error checked = bson::Check(in);
  if (decoded.Text() != checked.Text()) __builtin_trap();
  if (!checked) {
    std::string out;
    mongo::parseBSONrec(in, out, true, true);
  }
  bson::M m;
  (void)bson::Unmarshal(in, &m);
  for (bool find : {true, false}) {
    mongo::QueryText got = mongo::getQuery(in, find);
    // Texts kept by shape must equal a fresh parse of this document.
    if (!checked && size > 5 && got.length == size) {
      log::SetLevel(log::DISABLED);
      mongo::QueryText fresh;
      mongo::parseBSON(in, fresh.text, find, &fresh);
      if (got.text != fresh.text || got.collection != fresh.collection ||
          got.command != fresh.command || got.args != fresh.args) {
        __builtin_trap();
      }
    }
  }
  (void)mongo::getDocument(in, true);
  (void)mongo::FullText(in);
}

// Arbitrary bytes cut into messages in both directions (over two packets, so
// that reads cross a boundary), and every validator on the bytes as a payload.
inline void GetMsg(const uint8_t* data, size_t size) {
  log::SetLevel(log::DISABLED);
  for (bool isRequest : {true, false}) {
    tcp::TcpStream s;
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
      if (!mongo::GetMsg(r, isRequest, &err)) break;
    }
  }
  std::span<const uint8_t> p(data, size);
  for (auto v : {mongo::validator_OP_QUERY, mongo::validator_OP_GET_MORE,
                 mongo::validator_OP_UPDATE, mongo::validator_OP_INSERT,
                 mongo::validator_OP_DELETE, mongo::validator_OP_KILL_CURSORS,
                 mongo::validator_OP_REPLY}) {
    Error err;
    (void)v(p, false, &err);
    (void)v(p, true, &err);
  }
}

// A whole connection fed arbitrary request and response bytes. The input is a
// series of chunks: a control byte (bit 0 direction, bits 1-2 sequence
// jitter, bit 6 partial reporting, bit 7 SYN), a length byte, the bytes.
inline void Conn(const uint8_t* data, size_t size) {
  log::SetLevel(log::DISABLED);
  mongo::EventQueue q(100000);
  auto h = std::make_unique<mongo::MongoDBConnectionState>(&q);
  h->OnClear();
  auto c = std::make_shared<tcp::TcpConnection>(1, std::move(h));
  uint32_t seq[2] = {1000, 5000};
  auto drain = [&] {
    query::QueryEventRef e;
    while (q.TryRecv(&e) == mongo::EventQueue::Status::Value) (void)e->Text();
  };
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
    c->pushPacket(p);
    seq[req] += static_cast<uint32_t>(len);
    i += len;
    drain();
  }
  c->close();
  drain();
}

}  // namespace qv::fuzz
