#include <memory>
#include <string>

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

void WebSocketConnection::CloseSession() {
  auto self = SharedAs<WebSocketConnection>();
  bool closing = false;
  WithStreams(false, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    // Before the WebSocket handshake has completed the peer speaks no
    // WebSocket yet (or was refused one): a close frame would only make the
    // close wait for an answer that never comes.
    if (!stream_ || !webSocketOpened_) {
      return;
    }
    stream_->ws.async_close(websocket::close_code::normal,
                            [self](const boost::system::error_code& error) { self->OnClose(error); });
    closing = true;
  });
  if (!closing) {
    CloseSocket();
  }
}

void WebSocketConnection::OnClose(const boost::system::error_code& result) {
  if (result == websocket::error::closed || result == boost::asio::error::operation_aborted) {
    ORVIK_LOG_DEBUG(*this, "WebSocketConnection already closed.");
  } else if (result) {
    ORVIK_LOG_ERROR(*this, "WebSocketConnection failed to close: " << result.message());
  }
  auto self = SharedAs<WebSocketConnection>();
  Dispatch([self] {
    ExecuteGuarded([&] { self->CloseSocket(); },
                   [self](const std::string& text) {
                     ExecuteSafe([&] { ORVIK_LOG_ERROR(*self, "Failed to async close connection: " << text); });
                   },
                   ExceptionDetails::Level::Detailed);
  });
}
