#include "mongo/session/factory.h"

namespace qv::mongo {

tcp::TcpConnectionHandlerFactory Factory(EventQueue* events, const DecoderSettings& settings) {
  return [events, settings]() -> std::unique_ptr<tcp::TcpConnectionHandler> {
    auto s = std::make_unique<MongoDBConnectionState>(events, settings);
    s->OnClear();
    return s;
  };
}

}  // namespace qv::mongo
