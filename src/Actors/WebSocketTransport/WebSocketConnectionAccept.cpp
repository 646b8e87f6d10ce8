#include <memory>

#include <boost/beast/websocket/stream.hpp>

#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

void WebSocketConnection::StartAccept() {
  auto self = SharedAs<WebSocketConnection>();
  stream_->ws.async_accept(upgrade_->request,
                           [self](const boost::system::error_code& error) { self->OnAccept(error); });
}

void WebSocketConnection::OnAccept(const boost::system::error_code& result) {
  Guarded("Error after server TLS handshake ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "WebSocket connection accept failed: " << result.message());
      Disconnect();
      return;
    }
    ResetHttpBuffers();
    {
      ThreadMutexLock lock(sessionMutex_);
      webSocketOpened_ = true;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket connection accepted");
    SessionOpened(Side::Server);
  });
}
