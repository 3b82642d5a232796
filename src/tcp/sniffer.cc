#include "tcp/sniffer.h"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"

namespace qv::tcp {

using capture::kFIN;
using capture::kRST;
using capture::kSYN;

std::atomic<uint64_t> sniffedRequest{0};
std::atomic<uint64_t> sniffedResponse{0};

namespace {

std::map<std::string, std::weak_ptr<TcpConnectionSniffer>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<TcpConnectionSniffer>>();
  return *r;
}

uint64_t Hash48(const uint8_t b[16]) {
  auto u = [](unsigned v) { return static_cast<uint64_t>(v & 0xFF); };
  return u(b[0] ^ b[6] ^ b[10]) << 40 | u(b[1] ^ b[7] ^ b[11]) << 32 |
         u(b[2] ^ b[8] ^ b[12]) << 24 | u(b[3] ^ b[9] ^ b[13]) << 16 |
         u(static_cast<unsigned>(b[6] + b[7]) ^ b[4] ^ b[14]) << 8 |
         u(static_cast<unsigned>(b[8] + b[9]) ^ b[5] ^ b[15]);
}

}  // namespace

std::mutex& runningSniffersMux() {
  static auto* m = new std::mutex();
  return *m;
}

uint64_t ipv6hash48(const uint8_t b[16]) { return Hash48(b); }

uint64_t ipv6hash48_comp(const uint32_t words[4]) {
  uint8_t b[16];
  for (int w = 0; w < 4; ++w) {
    for (int k = 0; k < 4; ++k) b[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
  }
  return Hash48(b);
}

tcpConnectionKey KeyOf(const capture::TcpAddr& a) {
  if (a.ip.Is4()) {
    uint64_t word = uint64_t{a.ip.b[0]} | uint64_t{a.ip.b[1]} << 8 | uint64_t{a.ip.b[2]} << 16 |
                    uint64_t{a.ip.b[3]} << 24;
    return word << 16 | a.port;
  }
  return ipv6hash48(a.ip.b.data()) << 16 | a.port;
}

tcpConnectionKey SrcKey(const TcpPacket& p) {
  if (p.IsIPv4) return uint64_t{p.SrcAddr[0]} << 16 | p.Source;
  return ipv6hash48_comp(p.SrcAddr) << 16 | p.Source;
}

tcpConnectionKey DstKey(const TcpPacket& p) {
  if (p.IsIPv4) return uint64_t{p.DstAddr[0]} << 16 | p.Dest;
  return ipv6hash48_comp(p.DstAddr) << 16 | p.Dest;
}

void nukeAllSniffers() {
  std::vector<std::shared_ptr<TcpConnectionSniffer>> all;
  {
    std::lock_guard<std::mutex> lock(runningSniffersMux());
    for (auto& [dev, w] : registry()) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) {
    try {
      if (auto h = std::atomic_load(&s->handle)) h->BreakLoop();
    } catch (...) {
      // one failure does not stop the others
    }
  }
}

void TcpConnectionSniffer::sendConn(ConnectionState s) {
  if (ConnectionEvents) ConnectionEvents->Count(s);
}

std::unique_ptr<capture::Stat> TcpConnectionSniffer::GetPacketStats(Error* err) {
  std::lock_guard<std::mutex> lock(runningSniffersMux());
  auto it = registry().find(device);
  auto h = std::atomic_load(&handle);
  if (it == registry().end() || it->second.lock().get() != this || !h) {
    if (err) *err = capture::ErrEOF();
    return nullptr;
  }
  return h->GetStats(err);
}

LossTotals TcpConnectionSniffer::Loss() const {
  LossTotals t = counters.Totals();
  t.undecodedFrames = UndecodedFrames();
  return t;
}

std::optional<PacketTotals> TcpConnectionSniffer::Packets(Error* err) {
  auto st = GetPacketStats(err);
  if (!st) return std::nullopt;
  return PacketTotals{st->Received, st->Captured, st->Dropped, st->IfDropped};
}

void TcpConnectionSniffer::removeConnection(tcpConnectionKey key) {
  std::lock_guard<std::mutex> lock(runningSniffersMux());
  TcpConnection* conn = connections.Find(key);
  if (conn == nullptr) return;
  if (idleConnByUsage && conn->usageListNode != containers::kInvalid) {
    idleConnByUsage->Remove(conn->usageListNode);
  }
  connections.Erase(key);
}

std::shared_ptr<TcpConnection> TcpConnectionSniffer::lruConnection(
    tcpConnectionKey key, tcpConnectionKey newKey, std::unique_lock<std::mutex>& lock) {
  auto conn = connections.Erase(key);
  if (!conn) return nullptr;
  const bool held = lock.owns_lock();
  if (held) lock.unlock();
  // A synchronous connection is held by the table alone: its object, its
  // handler and their buffers serve the new connection.
  const bool alone = conn.use_count() == 1 && conn->syncStatus.load() == statusSync;
  if (!alone) {
    conn->close();
    conn.reset();
  } else if (!conn->Renew(newKey)) {
    conn.reset();  // closed by Renew
  }
  sendConn(ConnEvicted);
  if (held) lock.lock();
  return conn;
}

void TcpConnectionSniffer::Run(int64_t maxConnections) {
  auto self = shared_from_this();
  try {
    if (maxConnections <= 0 || maxConnections > UINT32_MAX) {
      throw containers::ContainerFault("invalid list capacity");
    }
    idleConnByUsage = std::make_unique<containers::List>(static_cast<uint32_t>(maxConnections));
    serverKeys_.clear();
    anyAddressPorts_.clear();
    for (const auto& b : bindings) {
      if (b.ip.IsUnspecified()) {
        anyAddressPorts_.push_back(b.port);
      } else {
        serverKeys_.push_back(KeyOf(b));
      }
    }
    {
      std::lock_guard<std::mutex> lock(runningSniffersMux());
      registry()[device] = self;
    }
    // Faults raised by handlers on this thread must not unwind through the
    // capture library: they stop the loop and are raised again here.
    std::exception_ptr fault;
    auto h = std::atomic_load(&handle);
    if (burstEnd_) {
      h->SetBurstEnd([&] {
        if (fault) return;
        try {
          burstEnd_();
        } catch (...) {
          fault = std::current_exception();
          h->BreakLoop();
        }
      });
    }
    // The hook refers to this frame: it goes with it.
    struct Unhook {
      capture::TcpPacketGenerator& h;
      ~Unhook() { h.SetBurstEnd(nullptr); }
    } unhook{*h};
    h->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
      try {
        return onPacket(p);
      } catch (const std::bad_alloc&) {
        // Memory ran short for this packet: it is dropped (its connection
        // sees a gap and recovers as from any lost segment), the capture
        // goes on.
        if (outOfMemoryDrops.fetch_add(1, std::memory_order_relaxed) == 0) {
          log::Warnf("[{}] TCP sniffer: out of memory: packets dropped", device);
        }
        return false;
      } catch (...) {
        fault = std::current_exception();
        return true;
      }
    });
    if (fault) std::rethrow_exception(fault);

    std::vector<std::shared_ptr<TcpConnection>> all;
    {
      std::lock_guard<std::mutex> lock(runningSniffersMux());
      connections.ForEach([&](const std::shared_ptr<TcpConnection>& c) { all.push_back(c); });
    }
    for (auto& c : all) c->close();
    int32_t active = activeAsyncConns.load();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (active > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      active = activeAsyncConns.load();
    }
    if (active <= 0) {
      log::Debugf("[{}] TCP sniffer: exiting", device);
    } else {
      log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device, active);
    }
    std::lock_guard<std::mutex> lock(runningSniffersMux());
    connections.clear();
    idleConnByUsage.reset();
  } catch (const std::exception& e) {
    log::Warnln("TCP sniffer exiting with panic:", device, e.what());
  }
  {
    std::lock_guard<std::mutex> lock(runningSniffersMux());
    auto it = registry().find(device);
    if (it != registry().end() && it->second.lock() == self) registry().erase(it);
    if (auto h = std::atomic_load(&handle)) {
      undecodedAtClose = h->UndecodedFrames();
      loopError = h->LoopError();
      h->Close();
    }
    std::atomic_store(&handle, std::shared_ptr<capture::TcpPacketGenerator>());
  }
  nukeAllSniffers();
}

bool TcpConnectionSniffer::onPacket(TcpPacket& p) {
  const bool finOrRst = p.Has(kFIN) || p.Has(kRST);
  const bool syn = p.Has(kSYN);
  const bool hasPayload = p.PayloadLen() > 0;

  tcpConnectionKey key = DstKey(p);
  p.IsRequest = false;
  for (auto k : serverKeys_) {
    if (k == key) {
      p.IsRequest = true;
      break;
    }
  }
  for (auto port : anyAddressPorts_) {
    if (port == p.Dest) {
      p.IsRequest = true;
      break;
    }
  }
  if (p.IsRequest) key = SrcKey(p);

  // The table and the usage list are this thread's, except that a
  // connection running on a thread of its own may drop itself from them
  // (removeConnection, under the lock). Only this thread starts such
  // threads, and each counts itself out of activeAsyncConns after its last
  // touch of the table: while the count is 0, no other thread can touch
  // them and the lock, taken twice per packet, is left alone.
  std::unique_lock<std::mutex> lock(runningSniffersMux(), std::defer_lock);
  if (activeAsyncConns.load(std::memory_order_acquire) != 0) lock.lock();
  auto unlock = [&lock] {
    if (lock.owns_lock()) lock.unlock();
  };
  TcpConnection* conn = connections.Find(key);
  // The connection, and a reference that keeps it alive when another thread
  // may drop it from the table meanwhile: only an asynchronous connection's
  // own thread does, and only this thread turns a connection asynchronous.
  // A synchronous one is used through the table's own reference (no
  // reference counting per packet).
  std::shared_ptr<TcpConnection> hold;

  if (finOrRst) {
    if (conn == nullptr) return false;
    if (conn->pktTraceCount > 0) conn->dumpPkt(p, "FINP");
    // A FIN ends one direction only: the peer may still send (a server's
    // reply to the request sent just before the client's FIN). The
    // connection ends once both directions have ended, or at a RST.
    const uint8_t side = p.IsRequest ? kFinFromClient : kFinFromServer;
    const bool ends = p.Has(kRST) || (conn->finSeen | side) == (kFinFromClient | kFinFromServer);
    if (ends) {
      idleConnByUsage->Remove(conn->usageListNode);
      hold = connections.Erase(key);
    } else {
      conn->finSeen |= side;
      idleConnByUsage->MoveToBack(conn->usageListNode);
      if (conn->syncStatus.load() != statusSync) hold = *connections.FindOwner(key);
    }
    unlock();
    // The segment's own bytes come first (a reply sent with the server's FIN).
    if (hasPayload) {
      conn->lastOpWasARequest = p.IsRequest;
      (p.IsRequest ? sniffedRequest : sniffedResponse).store(1, std::memory_order_relaxed);
      if (conn->syncStatus.load() == statusAsync) {
        conn->enqueue(p.Clone());
      } else if (conn->syncStatus.load() == statusSync) {
        conn->pushPacket(p, captureResponses);
      }
    }
    if (ends) {
      conn->close();
      sendConn(ConnClose);
    }
    return false;
  }

  if (conn != nullptr) {
    if (conn->syncStatus.load() != statusSync) hold = *connections.FindOwner(key);
    // A side that starts over (a port reused) has not ended any more.
    if (syn) conn->finSeen &= static_cast<uint8_t>(~(p.IsRequest ? kFinFromClient : kFinFromServer));
    // With thousands of connections their states are rarely in the caches:
    // the handler's is fetched while the packet is ordered.
    if (const char* h = reinterpret_cast<const char*>(conn->Handler())) {
      for (int off = 0; off < 256; off += 64) __builtin_prefetch(h + off);
    }
    if (!hasPayload && !syn) {
      // A keep-alive or a bare acknowledgement. It matters to a connection
      // waiting for a gap to fill: the peer may acknowledge past it.
      if (conn->lastOpWasARequest) idleConnByUsage->MoveToBack(conn->usageListNode);
      if (conn->pktTraceCount > 0) conn->dumpPkt(p, conn->lastOpWasARequest ? "KPAVH" : "KPAVI");
      if (!conn->WaitsOnGap()) return false;
      if (conn->syncStatus.load() != statusSync) {
        unlock();
        conn->enqueue(p.Clone());
        return false;
      }
      unlock();
      conn->pushPacket(p, captureResponses);
      return false;
    }
    idleConnByUsage->MoveToBack(conn->usageListNode);
    unlock();
    if (conn->pktTraceCount > 0) conn->dumpPkt(p, "CNT");
    if (!conn->seenAck) {
      if (!p.IsRequest && hasPayload && conn->synTs != 0) {
        if (synResponseChan && p.AckSeq == conn->nextSequenceNumber) {
          auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        p.Ts.time_since_epoch())
                        .count();
          synResponseChan->Send(Duration(ns - conn->synTs));
        }
        conn->seenAck = true;
      } else if (conn->synTs == 0) {
        // Not seen starting: nothing to measure. (Requests leave the
        // measurement open: the first response answers one.)
        conn->seenAck = true;
      }
    }
  } else {
    // Only a request with payload or a SYN starts a connection.
    if (!hasPayload && !syn) return false;
    if (!p.IsRequest && !syn) return false;
    std::shared_ptr<TcpConnection> owner;
    if (idleConnByUsage->IsFull()) {
      auto front = idleConnByUsage->Front();
      auto victim = idleConnByUsage->Remove(front);
      owner = lruConnection(victim, key, lock);
    }
    if (!owner) {
      auto handler = handlerFactory();
      if (handler) handler->counters = &counters;
      owner = std::make_shared<TcpConnection>(key, std::move(handler), budget.get());
    }
    conn = owner.get();
    // An asynchronous connection's own thread may drop it from the table.
    if (syncMode == CapAsync) hold = owner;
    connections.Insert(key, std::move(owner));
    conn->usageListNode = idleConnByUsage->PushBack(key);
    unlock();
    if (syncMode == CapAsync) conn->setAsyncMode(shared_from_this());
    sendConn(ConnOpen);
    if (!syn) StreamCounters::Add(counters.midStream);
    if (syn) {
      conn->synTs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(p.Ts.time_since_epoch()).count();
    }
  }

  // Dispatch.
  if (hasPayload) {
    conn->lastOpWasARequest = p.IsRequest;
    (p.IsRequest ? sniffedRequest : sniffedResponse).store(1, std::memory_order_relaxed);
  }
  if (conn->syncStatus.load() == statusAsync) {
    auto copy = p.Clone();
    if (!p.IsRequest && !captureResponses) copy->DropPayload();
    conn->enqueue(std::move(copy));
  } else if (conn->syncStatus.load() == statusSync) {
    bool bulk = conn->pushPacket(p, captureResponses);
    if (bulk && syncMode == CapAuto) {
      if (!hold) hold = conn->shared_from_this();  // its own thread may drop it from the table
      conn->setAsyncMode(shared_from_this());
    }
  }
  if (conn->pktTraceCount > 0) conn->pktTraceCount--;
  return false;
}

Error setup(TcpConnectionSniffer& s, const std::string& bindingsRaw, bool supportIPv6,
            TcpConnectionHandlerFactory factory, uint8_t captureSubsampling,
            bool captureResponses, const std::string& device) {
  s.device = device;
  auto bindings = capture::DenormalizeBindings(bindingsRaw, supportIPv6, false, device);
  if (bindings.empty()) return Error(fmt::format("Error: No bindings match device {}", device));
  std::string filter = capture::BuildFilter(bindings, captureSubsampling);
  if (s.handle->Datalink() == 1) filter = capture::TaggedFilter(filter);
  log::Printf("[{}] Applying filter: {}", device, filter);
  if (Error e = s.handle->Setfilter(filter)) {
    s.handle->Close();
    return Error(fmt::format("Error: setting filter [{}] failed: {}", filter, e.Text()));
  }
  s.handle->SetFilterShortcut(bindings, captureSubsampling);
  s.connections.clear();
  s.handlerFactory = std::move(factory);
  s.bindingsRaw = bindingsRaw;
  s.supportIPv6 = supportIPv6;
  s.captureResponses = captureResponses;
  s.bindings = std::move(bindings);
  return {};
}

std::shared_ptr<TcpConnectionSniffer> NewTcpConnectionSniffer(
    const std::string& device, const std::string& bindings, const LiveCaptureSettings& live,
    bool supportIPv6, bool captureResponses, uint8_t captureSubsampling,
    Channel<Duration>* synResponseChan, TcpConnectionHandlerFactory factory, Error* err) {
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan = synResponseChan;
  Error e;
  int64_t snaplen = live.snaplen;
  // Frames longer than the snapshot length are cut, and a cut frame cannot
  // be decoded: never capture less than the device can deliver.
  if (int64_t least = capture::MinSnaplen(device); snaplen < least) {
    log::Printf("[{}] capture-snaplen {} is below the largest frame of the device: using {}",
                device, snaplen, least);
    snaplen = least;
  }
  auto h = capture::customPcapOpenLive(device, static_cast<int32_t>(live.buflen),
                                       static_cast<int32_t>(snaplen), false,
                                       static_cast<int32_t>(live.timeoutMs), &e);
  if (!h) {
    if (err) *err = Error(fmt::format("Openlive({}) failed: {}\n", device, e.Text()));
    return nullptr;
  }
  s->handle = std::make_shared<capture::LibpcapTcpPacketGenerator>(h);
  if ((e = setup(*s, bindings, supportIPv6, std::move(factory), captureSubsampling,
                 captureResponses, device))) {
    if (err) *err = e;
    return nullptr;
  }
  return s;
}

std::shared_ptr<TcpConnectionSniffer> NewTcpDumpSniffer(
    const std::string& dumpfile, const std::string& bindings, bool supportIPv6,
    bool captureResponses, uint8_t captureSubsampling, Channel<Duration>* synResponseChan,
    TcpConnectionHandlerFactory factory, Error* err) {
  Error e;
  auto h = capture::Pcap::OpenOffline(dumpfile, &e);
  if (e) {
    if (err) *err = Error(fmt::format("OpenOffline({}) failed: {}\n", dumpfile, e.Text()));
    return nullptr;
  }
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->handle = std::make_shared<capture::LibpcapTcpPacketGenerator>(h);
  s->synResponseChan = synResponseChan;
  if ((e = setup(*s, bindings, supportIPv6, std::move(factory), captureSubsampling,
                 captureResponses, capture::kTestDevice))) {
    if (err) *err = e;
    return nullptr;
  }
  return s;
}

}  // namespace qv::tcp
