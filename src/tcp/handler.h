#pragma once
// The interface a protocol decoder implements, one instance per connection.
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/packet.h"
#include "tcp/reader.h"

namespace qv::tcp {

using capture::Timestamp;

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The exchange restarts (SYN, prepending) or the connection ends.
  virtual void OnClear() = 0;
  // A connection-information record was attached (nothing attaches one yet).
  virtual void OnConninfo(const std::shared_ptr<void>& info) { (void)info; }
  // Client bytes are readable; r is null when buffered data was discarded.
  // True: the handler is done with the message (used for immediate delivery).
  virtual bool OnRequest(Timestamp ts, TcpReader* r) = 0;
  // A new message breaks the previous exchange.
  virtual void OnReset() = 0;
  // Server bytes are readable; as OnRequest.
  virtual bool OnResponse(Timestamp ts, TcpReader* r) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

enum ConnectionState : uint32_t { ConnOpen = 1, ConnClose = 2, ConnDroppedIdle = 3 };

enum CapSyncMode : uint8_t { CapSync = 0, CapAsync = 1, CapAuto = 2 };

}  // namespace qv::tcp
