// The TCP transport of actor messages: messages to remote actors leave as
// frames, frames from the network are delivered to local actors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Actors/TcpTransport/TcpTransport.h"

class EventTracer;
class TcpActorMessage;

/// Turns actor messages into frames (serialised by the serializer) queued on
/// the peer's host, and received frames back into messages delivered to the
/// local actor each frame names, with a reply reference to its sender. A
/// request for an actor that does not exist is answered at once with the
/// reason.
///
/// Send runs on the sending actor's thread; OnMessageReceived on the I/O
/// threads. No lock of its own: the serializer is stateless, the tracer has
/// its own lock.
class TcpActorTransport : public TcpTransport {
 public:
  /// Either form of TcpTransport, framing with `serializer`.
  TcpActorTransport(TcpTransportParams&& params, std::unique_ptr<MessageSerializer> serializer);
  /// Stops the transport first.
  ~TcpActorTransport() override;

  /// Frames the message and hands the frame to `host`; a message that cannot
  /// be framed is dropped. The message is consumed in every case.
  void Send(std::unique_ptr<Message> message, std::shared_ptr<TcpHost> host, const std::string& senderName,
            const std::string& destinationName) const override;
  /// Delivers the frame; what delivery throws is logged (root, error) and
  /// passes on.
  void OnMessageReceived(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage> message) override;
  void OnHostConnected(TcpHost* host) override;
  void OnHostDisconnected(TcpHost* host) override;
  /// Each refused request is answered at once to its local sender with
  /// IO_ERROR and the refusal; other frames are dropped.
  void OnFramesRefused(std::vector<std::unique_ptr<TcpMessage>>& frames, const std::string& refusal) override;

 private:
  void Deliver(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message);
  // A request frame that cannot be delivered is answered at once, with
  // INVALID_ARGUMENT and `reason`, to its sender over this transport; other
  // frames are dropped.
  void RefuseRequest(const RemoteTcpEndpoint& endpoint, const TcpActorMessage& frame, const std::string& reason);

  // Set in the constructor, then read-only.
  const std::shared_ptr<const MessageSerializer> serializer_;
  EventTracer* const tracer_;  // the process-wide tracer "transport"
};
