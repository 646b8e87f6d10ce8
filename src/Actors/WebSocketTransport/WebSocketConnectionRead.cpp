#include <cstddef>
#include <optional>

#include <boost/beast/websocket/stream.hpp>

#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"

using boost::asio::ip::tcp;

void WebSocketConnection::ReadFrame(TcpMessage& frame) {
  auto self = SharedAs<WebSocketConnection>();
  auto* message = dynamic_cast<WebSocketMessage*>(&frame);
  if (message == nullptr) {
    // A transport built with another message factory: nothing can be read.
    ORVIK_LOG_ERROR(*this, "Connection " << Describe() << " has no WebSocket message to read into");
    Post([self] { self->Disconnect(); });
    return;
  }
  WithStreams(true, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    if (!stream_) {
      return;
    }
    stream_->ws.async_read(message->readBuffer,
                           [self, message](const boost::system::error_code& result, std::size_t bytes) {
                             self->OnMessageRead(*message, result, bytes);
                           });
  });
}

void WebSocketConnection::OnMessageRead(WebSocketMessage& message, const boost::system::error_code& result,
                                        std::size_t bytes) {
  Guarded("Error on message received: ", [&] {
    if (result) {
      FrameFailed(result, std::nullopt, std::nullopt);
      return;
    }
    if (!message.Decode()) {
      FrameRefused();
      return;
    }
    const std::size_t expected = message.GetHeaderLength() + message.bodyLength;
    if (bytes != expected) {
      // One message carries exactly one frame: more or less is refused.
      FrameFailed(boost::system::error_code(), expected, bytes);
      return;
    }
    ReceiveProgress(0);
    FrameReceived(bytes);
  });
}
