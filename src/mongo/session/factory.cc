#include "mongo/session/factory.h"

namespace qv::mongo {

tcp::TcpConnectionHandlerFactory Factory(EventQueue* events) {
  return [events]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto s = std::make_unique<MongoDBConnectionState>(events);
    s->OnClear();
    return s;
  };
}

}  // namespace qv::mongo
