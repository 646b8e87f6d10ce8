#include <memory>

#include <boost/beast/websocket/stream.hpp>

#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

void WebSocketConnection::OnWebSocketClientHandshake(const boost::system::error_code& result) {
  Guarded("Error after websocket client handshake ", [&] {
    if (!result) {
      ThreadMutexLock lock(sessionMutex_);
      webSocketOpened_ = true;
    }
    if (!result && SessionOpened(Side::Client)) {
      ORVIK_LOG_DEBUG(*this, "WebSocket client handshake succeeded for " << Describe());
      return;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket client handshake failed for " << Describe() << ": " << result.message());
    Disconnect();
  });
}
