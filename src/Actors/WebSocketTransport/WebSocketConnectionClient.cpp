#include <memory>

#include <boost/beast/websocket/stream.hpp>

#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

void WebSocketConnection::OpenClientSession() {
  const std::shared_ptr<TcpTransportConfig> config = Config();
  const bool deflate = config && config->compressionEnabled;
  auto self = SharedAs<WebSocketConnection>();
  bool opening = false;
  WithStreams(false, [&](tcp::socket&, TlsStream* tls) {
    if (tls == nullptr) {
      return;  // closed meanwhile and the socket handed back
    }
    ThreadMutexLock lock(sessionMutex_);
    stream_ = std::make_unique<Stream>(*tls);
    if (deflate) {
      stream_->ws.set_option(WebSocketSession::DeflateOption());
    }
    stream_->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::user_agent, "Orvik daemon"); }));
    stream_->ws.binary(true);
    // The connect timer of the base bounds the handshake; the Host header is
    // sent empty, as the peers expect.
    stream_->ws.async_handshake("", "/", [self](const boost::system::error_code& error) {
      self->OnWebSocketClientHandshake(error);
    });
    opening = true;
  });
  if (!opening) {
    Disconnect();
  }
}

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
    ORVIK_LOG_DEBUG(*this, "WebSocket client handshake failed for " << Describe() << ": "
                                                                    << result.message());
    Disconnect();
  });
}
