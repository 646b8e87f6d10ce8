// The actor frame as carried by the WebSocket transport: one whole binary
// WebSocket message per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "Actors/TcpTransport/TcpMessage.h"

/// A TcpActorMessage that is received as one WebSocket message. The
/// connection reads the whole message into `readBuffer`; Decode then splits it
/// into the fixed header, the optional header and the body, with the header
/// checks of the TCP frame. Sending needs nothing new: the connection writes
/// the frame's three pieces, gathered, as one message.
///
/// One owner at a time (the connection while reading, then the host); no lock.
class WebSocketMessage : public TcpActorMessage {
 public:
  /// An empty message, as the message factory makes it for a read.
  explicit WebSocketMessage(MessagePriority priority);
  /// An outgoing message with its type, record names and priority.
  WebSocketMessage(uint16_t type, std::string sender, std::string destination, MessagePriority priority);
  ~WebSocketMessage() override;

  /// Splits the received bytes in `readBuffer` into the frame's parts; false
  /// when the fixed header or the optional header is refused (both counted)
  /// or fewer than 8 bytes arrived. A message shorter than the frame its
  /// header announces decodes as true with nothing copied beyond the fixed
  /// header: the caller must still compare the received length with
  /// GetHeaderLength() + bodyLength. Never reads beyond the received bytes;
  /// `readBuffer` is empty afterwards, whatever the outcome.
  bool Decode();

  /// Receives one whole WebSocket message. Bounded only by the WebSocket
  /// read limit of the connection.
  boost::beast::flat_buffer readBuffer;
};

/// The message factory of the WebSocket transport: empty messages of
/// priority 0.
class WebSocketMessageFactory : public TcpMessageFactory {
 public:
  std::unique_ptr<TcpMessage> CreateMessage() const override;
};
