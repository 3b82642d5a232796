#pragma once
// The bodies of the fuzz targets, shared with the regression test that
// replays every kept input (tests/data/fuzz/<target>/).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "bson/bson.h"
#include "capture/packet.h"
#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/session/state.h"
#include "mongo/wire/message.h"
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
  // The walk that keys a shape accepts exactly what the check accepts, also
  // once it has seen the document's parts (the second time round).
  for (int round = 0; round < 2; ++round) {
    bson::DocView doc;
    mongo::QueryTextView view;
    if (mongo::checkQueryView(in, false, {}, &doc, &view) != !checked) __builtin_trap();
  }
  (void)mongo::getDocument(in, true);
  (void)mongo::FullText(in);
  // The element-by-element walk reads nothing outside the input, and on a
  // checked document sees exactly the checked elements.
  std::vector<bson::RawElem> walked;
  std::function<void(std::span<const uint8_t>, int)> walk = [&](std::span<const uint8_t> doc,
                                                                 int depth) {
    bson::Iter it;
    if (!bson::Iter::Init(doc, &it)) return;
    bson::RawElem e;
    while (it.Next(&e)) {
      if (depth == 0) walked.push_back(e);
      if (depth < 8) {
        bson::Iter inner;
        if (bson::Iter::Open(e, &inner)) walk(e.Val, depth + 1);
      }
    }
    if (!checked && depth == 0 && it.Corrupt()) __builtin_trap();
  };
  walk(in, 0);
  if (!checked) {
    size_t k = 0;
    bson::ForEachElem(in, [&](const bson::RawElem& e) {
      if (k >= walked.size() || walked[k].Name != e.Name || walked[k].Kind != e.Kind ||
          walked[k].Val.data() != e.Val.data() || walked[k].Val.size() != e.Val.size()) {
        __builtin_trap();
      }
      ++k;
    });
    if (k != walked.size()) __builtin_trap();
  }
  // Checking and finding in one walk is checking, then finding.
  for (std::string_view name : {"$db", "a", ""}) {
    bson::DocView one, two;
    bson::RawElem e1, e2;
    bool found = false;
    const bool made = bson::DocView::MakeFinding(in, name, &one, &e1, &found);
    const bool made2 = bson::DocView::Make(in, &two);
    if (made != made2) __builtin_trap();
    const bool found2 = made2 && two.Find(name, &e2);
    if (found != found2) __builtin_trap();
    if (found && (e1.Kind != e2.Kind || e1.Val.data() != e2.Val.data() || e1.Val.size() != e2.Val.size())) {
      __builtin_trap();
    }
  }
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
    for (bool head : {false, true}) {
      tcp::TcpReader r(&s);
      mongo::MongoMsg m;
      for (int i = 0; i < 64; ++i) {
        Error err;
        uint64_t unread = 0;
        uint32_t before = r.RemainingBytes();
        auto got = mongo::GetMsg(mongo::DecoderSettings{}, r, isRequest, &m, &err, head, head ? &unread : nullptr);
        if (got != mongo::GetStatus::kMessage) break;
        // A message is never read past what the reader holds.
        if (r.RemainingBytes() > before) __builtin_trap();
        if (unread > 0 && r.RemainingBytes() != 0) __builtin_trap();
        if (unread > 0) break;
      }
    }
  }
  std::span<const uint8_t> p(data, size);
  // The command-era decoders on the bytes as a whole message: a decoded
  // message's parts lie inside it, and its arguments can be built.
  {
    mongo::OpMsg msg;
    auto d = mongo::DecodeOpMsg(p, &msg);
    if (d.outcome == mongo::Decoded::kDone) {
      if (d.n > size) __builtin_trap();
      for (bool req : {true, false}) {
        mongo::Refusal why;
        mongo::MessageBody body;
        mongo::OpMsgBody(mongo::DecoderSettings{}, msg, req, &body, &why);
        const bool typed = req ? std::holds_alternative<mongo::QueryRequest>(body)
                               : std::holds_alternative<mongo::ReplyOutcome>(body);
        if (!why && !typed) __builtin_trap();
      }
    }
    std::span<const uint8_t> original;
    if (mongo::Unwrap(p, &original).outcome == mongo::Decoded::kDone) {
      if (original.size() < mongo::kHeaderSize) __builtin_trap();
      (void)mongo::DecodeOpMsg(original, &msg);
    }
    mongo::OpCommand cmd;
    if (mongo::DecodeOpCommand(p, &cmd).outcome == mongo::Decoded::kDone) {
      mongo::Refusal why;
      mongo::MessageBody body;
      mongo::CommandRequest(mongo::DecoderSettings{}, cmd.database, cmd.commandArgs, &body, &why);
    }
    mongo::OpCommandReply rep;
    if (mongo::DecodeOpCommandReply(p, &rep).outcome == mongo::Decoded::kDone) {
      mongo::MessageBody body;
      mongo::Refusal why;
      mongo::CommandReply(rep.commandReply.Bytes(), &body, &why);
    }
  }
  using mongo::OpCode;
  for (OpCode op : {OpCode::kQuery, OpCode::kGetMore, OpCode::kUpdate, OpCode::kInsert,
                    OpCode::kDelete, OpCode::kKillCursors, OpCode::kReply}) {
    for (bool truncated : {false, true}) {
      mongo::Refusal why;
      mongo::MessageBody body;
      const mongo::Decoded d = mongo::DecodeLegacyBody(mongo::DecoderSettings{}, op, p, truncated, &body, &why);
      // The outcome and the refusal agree.
      if ((d.outcome == mongo::Decoded::kDone) == static_cast<bool>(why)) __builtin_trap();
      (void)mongo::BodyText(body);
    }
  }
}

// A whole connection fed arbitrary request and response bytes, cut into
// segments that the input may reorder, repeat and overlap, on sequence
// numbers that wrap. The input is a series of chunks: a control byte (bit 0
// direction, bits 1-2 how far back the segment starts (overlapping bytes
// already sent), bit 3 send it again right away, bit 4 hold it back until
// the next chunk of its direction has gone, bit 5 skip it (a gap), bit 6 a
// bare acknowledgement from the peer, bit 7 SYN; bits 5-7 together: the
// connection's object renewed for another, which then goes on mid-stream),
// a length byte, the bytes.
inline void Conn(const uint8_t* data, size_t size) {
  log::SetLevel(log::DISABLED);
  mongo::EventQueue q(100000);
  tcp::StreamBudget budget;
  auto h = std::make_unique<mongo::MongoDBConnectionState>(&q);
  h->OnClear();
  auto c = std::make_shared<tcp::TcpConnection>(1, std::move(h), &budget);
  // Both streams start just before the 2^32 wrap.
  uint32_t seq[2] = {0xFFFFFF00u, 0xFFFFF000u};
  std::vector<uint8_t> sent[2];  // every byte of each direction, for overlaps
  auto drain = [&] {
    query::QueryEventRef e;
    while (q.TryRecv(&e) == mongo::EventQueue::Status::Value) (void)e->Text();
  };
  struct Held {
    bool req;
    uint32_t seq;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> held;
  auto push = [&](bool req, uint32_t s, std::span<const uint8_t> b, uint16_t flags) {
    std::vector<uint8_t> copy(b.begin(), b.end());  // borrowed, then overwritten
    capture::TcpPacket p;
    p.IsRequest = req;
    p.Seq = s;
    p.AckSeq = seq[!req];
    p.Flags = flags;
    p.SetBorrowedPayload(copy.data(), copy.size());
    c->pushPacket(p);
    std::fill(copy.begin(), copy.end(), 0xEE);
    drain();
  };
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t ctl = data[i];
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    bool req = ctl & 1;
    std::span<const uint8_t> bytes(data + i, len);
    i += len;
    if ((ctl & 0xE0) == 0xE0) {
      // Dropped for another connection: everything it held is given back,
      // and the object serves the other (whose bytes the later chunks are).
      if (!c->Renew(2)) __builtin_trap();
      if (c->request.held != 0 || c->response.held != 0) __builtin_trap();
      drain();
      held.clear();
      sent[0].clear();
      sent[1].clear();
      continue;
    }
    if ((ctl & 0xE0) == 0xC0) {
      // The source saw bytes go by that it did not copy (a TLS call beyond
      // its copy bound): the direction moves past them.
      const uint64_t n = len * 97 + 1;
      c->NotCopied(req, n, capture::Timestamp{});
      drain();
      seq[req] += static_cast<uint32_t>(n);
      sent[req].clear();
      continue;
    }
    if (ctl & 0x80) {
      push(req, seq[req] - 1, {}, capture::kSYN);
      sent[req].clear();
      continue;
    }
    if (ctl & 0x40) {
      push(!req, seq[!req], {}, capture::kACK);  // the peer acknowledges all
      continue;
    }
    // Overlap: start up to 3 * 5 bytes back, resending bytes already sent.
    size_t back = std::min<size_t>(((ctl >> 1) & 3) * 5, sent[req].size());
    std::vector<uint8_t> seg(sent[req].end() - static_cast<long>(back), sent[req].end());
    seg.insert(seg.end(), bytes.begin(), bytes.end());
    uint32_t at = seq[req] - static_cast<uint32_t>(back);
    sent[req].insert(sent[req].end(), bytes.begin(), bytes.end());
    if (sent[req].size() > 64) sent[req].erase(sent[req].begin(), sent[req].end() - 64);
    seq[req] += static_cast<uint32_t>(len);
    if (ctl & 0x20) continue;  // never captured
    if (ctl & 0x10) {
      held.push_back({req, at, std::move(seg)});
      continue;
    }
    push(req, at, seg, capture::kACK);
    if (ctl & 0x08) push(req, at, seg, capture::kACK);
    for (auto it = held.begin(); it != held.end();) {
      if (it->req == req) {
        push(it->req, it->seq, it->bytes, capture::kACK);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& hd : held) push(hd.req, hd.seq, hd.bytes, capture::kACK);
  c->close();
  drain();
  // Everything buffered was given back.
  if (c->request.held != 0 || c->response.held != 0) __builtin_trap();
}

}  // namespace qv::fuzz
