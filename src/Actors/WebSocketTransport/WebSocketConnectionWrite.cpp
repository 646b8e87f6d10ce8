#include <utility>
#include <vector>

#include <boost/beast/websocket/stream.hpp>

#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

using boost::asio::ip::tcp;

void WebSocketConnection::WriteFrame(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) {
  bool writing = false;
  WithStreams(false, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    if (!stream_) {
      return;
    }
    stream_->ws.async_write(buffers, std::move(handler));
    writing = true;
  });
  if (!writing) {
    Post([handler = std::move(handler)] { handler(boost::asio::error::not_connected, 0); });
  }
}
