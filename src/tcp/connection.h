#pragma once
// One tracked TCP connection: splits its traffic into messages (a request is
// the client's bytes until the server answers, a response the server's bytes
// until the client sends again), orders the segments of the message in
// progress by sequence number, drops duplicates and hands each message to the
// protocol handler through a TcpReader. Runs on the capture thread (sync) or
// on a thread of its own fed by a queue of 100 packets (async).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "containers/list.h"
#include "log/log.h"
#include "core/channel.h"
#include "tcp/handler.h"
#include "tcp/reader.h"

namespace qv::tcp {

class TcpConnectionSniffer;

enum PartialSendStatus { partialSendFail = 0, partialSendSent = 1, partialSendCleared = 2 };
enum SyncStatus : uint32_t { statusSync = 0, statusAsync = 1, statusClosing = 2, statusClosed = 3 };

// Waits of the asynchronous task for messages that stop growing (settable so
// that tests run in milliseconds).
inline Clock::duration minBulkTimeout = std::chrono::milliseconds(200);
inline Clock::duration maxBulkTimeout = std::chrono::seconds(5);
// Packets waiting for a connection's own thread.
inline constexpr size_t kConnQueueSize = 100;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler);
  ~TcpConnection();

  // Takes one packet; true when it was buffered as part of a message the
  // handler has not consumed yet (a multi-packet message in progress).
  bool pushPacket(TcpPacket& p, bool reportIncompletePayload, bool captureResponses);
  void pushFIN(bool reportIncompletePayload);
  PartialSendStatus sendPartialPayload(bool isRequest, bool force);
  void close(bool reportIncompletePayload);
  // Moves the connection to its own thread.
  void setAsyncMode(const std::shared_ptr<TcpConnectionSniffer>& sniffer);
  // Puts a copy of the packet on the queue of an asynchronous connection
  // (waiting while it is full). False when the queue is closed.
  bool enqueue(TcpPacketRef p);
  std::string dumpPkt(const TcpPacket& p, const std::string& status) const;

  uint64_t key;
  TcpStream request;
  TcpStream response;
  int64_t synTs = 0;
  containers::IdxType usageListNode = containers::kInvalid;
  std::atomic<uint32_t> nextSequenceNumber{0};
  std::atomic<uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  int8_t pktTraceCount = 0;

  TcpConnectionHandler* Handler() const { return handler_.get(); }

 private:
  bool insert(TcpPacket& p, size_t i, bool reportIncompletePayload);
  PartialSendStatus sendPartial(bool isRequest, bool force, int level);
  void pktProcessorFunc(std::shared_ptr<TcpConnectionSniffer> sniffer);
  // Logs a trace line while the connection is traced; formats nothing otherwise.
  template <typename... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    if (pktTraceCount > 0) log::Println{fmt::format(f, std::forward<A>(a)...)};
  }

  std::unique_ptr<TcpConnectionHandler> handler_;
  std::shared_ptr<Channel<TcpPacketRef>> pktChan_;
  // An optional connection-information record, handed to the handler when
  // the next message starts. The flag spares every message the record's
  // lock (an atomic shared pointer takes one) while there is none.
  std::atomic<std::shared_ptr<void>> conninfo_;
  std::atomic<bool> hasConninfo_{false};

 public:
  // Sets the connection-information record (any thread).
  void SetConninfo(std::shared_ptr<void> info) {
    conninfo_.store(std::move(info));
    hasConninfo_.store(true, std::memory_order_release);
  }
};

}  // namespace qv::tcp
