// The request and response envelopes of remote services as actor messages.
//
// A remote call is one RequestMessage answered by one ResponseMessage. Both
// hold their protobuf envelope (Envelope(): every generated accessor,
// extension access, parse and serialise work on it), are a Serializable
// message with the type id that the TCP frame carries, and a Sender holding
// the reference to answer. The envelope lives inside the message, so parsing
// into it and writing from it copy nothing.
#pragma once

#include <chrono>

#include "Actors/MessageTypeRegistry.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/Serializable.h"
#include "ServiceBaseProto.pb.h"

/// A call of a remote service: type id 10. Made by the calling proxy, or on
/// receipt by the registry and then parsed by the serializer. Owned by one
/// holder at a time and moved with each hop.
///
/// The message priority (what the mailbox and the throttler go by) is kept
/// apart from the wire field `priority`; the calling proxy sets both.
class RequestMessage : public SerializableMessage<RequestMessage, 10>, public ProtoBufCarrier, public Sender {
 public:
  /// An empty envelope: no reply reference, message priority 0, created now.
  RequestMessage();
  ~RequestMessage() override;

  ServiceBaseProto::RequestMsg& Envelope() { return envelope_; }
  const ServiceBaseProto::RequestMsg& Envelope() const { return envelope_; }
  const google::protobuf::MessageLite& GetProtoBuf() const override { return envelope_; }
  google::protobuf::MessageLite& GetProtoBuf() override { return envelope_; }

  MessagePriority GetPriority() const override;
  void SetPriority(MessagePriority priority);

  /// Takes the wire field `priority`, when present, as the message priority.
  /// Throws InvalidArgumentException "Invalid argument" (detail: the value)
  /// when it lies outside -128..127; leaves everything as it is when absent.
  void ParsePriority();

  /// When this object was constructed (on receipt: when the frame arrived).
  std::chrono::system_clock::time_point GetCreationTime() const { return created_; }

 private:
  ServiceBaseProto::RequestMsg envelope_;
  const std::chrono::system_clock::time_point created_;
  MessagePriority messagePriority_ = 0;
};

/// The answer of a remote service: type id 11. Made by the answering service
/// from its request, or directly for an answer of a failure, or on receipt by
/// the registry and then parsed by the serializer.
class ResponseMessage : public SerializableMessage<ResponseMessage, 11>, public ProtoBufCarrier, public Sender {
 public:
  /// An empty envelope: no reply reference, message priority 0.
  ResponseMessage();

  /// The answer to `request`: its id, its wire priority when it has one, its
  /// message priority, and status SUCCESS. The service's version (required)
  /// and any failure status are the answering service's to fill in. The reply
  /// reference stays empty: the answer is told to the request's sender.
  explicit ResponseMessage(const RequestMessage& request);
  ~ResponseMessage() override;

  ServiceBaseProto::ResponseMsg& Envelope() { return envelope_; }
  const ServiceBaseProto::ResponseMsg& Envelope() const { return envelope_; }
  const google::protobuf::MessageLite& GetProtoBuf() const override { return envelope_; }
  google::protobuf::MessageLite& GetProtoBuf() override { return envelope_; }

  MessagePriority GetPriority() const override;
  void SetPriority(MessagePriority priority);

 private:
  ServiceBaseProto::ResponseMsg envelope_;
  MessagePriority messagePriority_ = 0;
};

namespace ServiceBaseInternal {

// Every program that includes this header can make both envelopes from their
// type ids, even when no code of its own constructs one (a static library
// would otherwise leave a registration in an unreferenced object file).
inline const bool kServiceMessagesRegistered = [] {
  MessageTypeRegistry::Instance().RegisterType<RequestMessage>(RequestMessage::kTypeId);
  MessageTypeRegistry::Instance().RegisterType<ResponseMessage>(ResponseMessage::kTypeId);
  return true;
}();

}  // namespace ServiceBaseInternal
