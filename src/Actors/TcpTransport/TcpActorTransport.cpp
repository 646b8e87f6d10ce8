#include "Actors/TcpTransport/TcpActorTransport.h"

#include <memory>
#include <string>
#include <utility>

#include <Poco/URI.h>

#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/LocalActorRef.h"
#include "Actors/MessageSerializer.h"
#include "Actors/PromiseMessage.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Crypto/TLSContext.h"
#include "DevSupport/DebugPointManager.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace {

constexpr uint64_t kTracerMaxEvents = 500000;

EventTracer* TransportTracer() {
  EventTracer& tracer = EventTracerManager::Instance().GetTracer("transport");
  tracer.SetMaxEvents(kTracerMaxEvents);
  return &tracer;
}

/// The name of the actor a refused request was addressed to, carried as the
/// refusal's sender: a proxy takes answers only from the actor it called, so
/// the refusal must say whom it answers for. Nothing can be told to it.
class RefusedAddress final : public ActorRefBase {
 public:
  explicit RefusedAddress(std::string name) : name_(std::move(name)) {}
  void Tell(std::unique_ptr<Message> /*message*/, ActorHostBase* /*sender*/) override {}
  std::string GetUri() const override { return name_; }
  ActorState GetState() const override { return ActorState::UNDEFINED; }

 private:
  const std::string name_;
};

// Whether `name` is an address with a scheme: the actor system would resolve
// it through a transport (making references and hosts on a peer's word)
// rather than find a local actor.
bool IsTransportAddress(const std::string& name) {
  try {
    return !Poco::URI(name).getScheme().empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TcpActorTransport::TcpActorTransport(TcpTransportParams&& params,
                                     std::unique_ptr<MessageSerializer> messageSerializer)
    : TcpTransport(std::move(params)), serializer_(std::move(messageSerializer)), tracer_(TransportTracer()) {}

TcpActorTransport::~TcpActorTransport() { TcpTransport::Stop(); }

void TcpActorTransport::Send(std::unique_ptr<Message> message, std::shared_ptr<TcpHost> host,
                             const std::string& senderName, const std::string& destinationName) const {
  if (tracer_->IsTracing()) {
    if (const auto* response = dynamic_cast<const ResponseMessage*>(message.get())) {
      tracer_->Trace("TcpActorTransport Send ResponseMessage", response->Envelope().request_id());
    }
  }
  ORVIK_DEBUG_POINT("TcpActorTransport.Send");
  std::unique_ptr<TcpMessage> frame =
      CreateTcpActorMessage(*serializer_, std::move(message), senderName, destinationName);
  if (!frame) {
    return;
  }
  host->Send(frame);
}

void TcpActorTransport::OnMessageReceived(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage> message) {
  ExecuteGuardedAndRethrow([&] { Deliver(endpoint, message); }, true);
}

void TcpActorTransport::OnHostConnected(TcpHost* /*host*/) {}

void TcpActorTransport::OnHostDisconnected(TcpHost* /*host*/) {}

void TcpActorTransport::OnFramesRefused(std::vector<std::unique_ptr<TcpMessage>>& frames,
                                        const std::string& refusal) {
  const std::shared_ptr<TcpMessageCompressor> compressor = Compressor();
  for (std::unique_ptr<TcpMessage>& message : frames) {
    auto* frame = dynamic_cast<TcpActorMessage*>(message.get());
    if (frame == nullptr || frame->messageType != RequestMessage::kTypeId || frame->senderName.empty()) {
      continue;
    }
    // Back to how it was framed: whole and, when the host compressed it,
    // decompressed.
    frame->JoinBody();
    if (frame->uncompressedBodyLength != 0 && (!compressor || !compressor->DecompressBody(*frame))) {
      continue;
    }
    std::unique_ptr<Message> decoded =
        serializer_->Deserialize(frame->messageType, frame->body ? frame->body->Data() : nullptr, frame->bodyLength);
    const auto* request = dynamic_cast<const RequestMessage*>(decoded.get());
    ActorRef sender = actorSystem_->GetActorRef(frame->senderName);
    if (request == nullptr || dynamic_cast<LocalActorRef*>(sender.get()) == nullptr) {
      continue;
    }
    auto failure = std::make_unique<ResponseMessage>(*request);
    service_detail::SetServerVersion(*failure, KeyStackUnknown, service_detail::ClientVersionOf(*request));
    service_detail::SetError(*failure, ServiceBaseProto::ResponseError::IO_ERROR, refusal);
    sender->Tell(std::move(failure), nullptr);
  }
  frames.clear();
}

void TcpActorTransport::RefuseRequest(const RemoteTcpEndpoint& endpoint, const TcpActorMessage& frame,
                                      const std::string& reason) {
  // Only a request whose sender can be answered: its caller would otherwise
  // wait out its whole deadline.
  if (frame.messageType != RequestMessage::kTypeId || frame.senderName.empty()) {
    return;
  }
  std::unique_ptr<Message> message =
      serializer_->Deserialize(frame.messageType, frame.body ? frame.body->Data() : nullptr, frame.bodyLength);
  const auto* request = dynamic_cast<const RequestMessage*>(message.get());
  if (request == nullptr) {
    return;
  }
  auto refusal = std::make_unique<ResponseMessage>(*request);
  service_detail::SetServerVersion(*refusal, KeyStackUnknown, service_detail::ClientVersionOf(*request));
  service_detail::SetError(*refusal, ServiceBaseProto::ResponseError::INVALID_ARGUMENT, reason);
  refusal->SetSender(std::make_shared<RefusedAddress>(frame.destinationName));
  CreateRemoteActorRef(endpoint.name, frame.senderName)->Tell(std::move(refusal), nullptr);
}

void TcpActorTransport::Deliver(const RemoteTcpEndpoint& endpoint, std::unique_ptr<TcpMessage>& message) {
  const auto* frame = dynamic_cast<const TcpActorMessage*>(message.get());
  if (frame == nullptr) {
    ORVIK_LOG_ERROR(*this, "Expected TCP Message!");
    return;
  }
  std::string name = frame->destinationName;
  const bool transportAddress = IsTransportAddress(name);
  ActorRef target = transportAddress ? nullptr : actorSystem_->GetActorRef(name);
  if (!target && !transportAddress && name.find(' ') != std::string::npos) {
    ORVIK_LOG_WARNING(*this, "Received actor name that contains a whitespace: " << name);
    name = RemoveSpaces(name);
    target = IsTransportAddress(name) ? nullptr : actorSystem_->GetActorRef(name);
  }
  auto* local = dynamic_cast<LocalActorRef*>(target.get());
  if (local == nullptr) {
    ORVIK_LOG_DEBUG(*this, "No actor with name " << name << " found");
    RefuseRequest(endpoint, *frame, "No actor with name " + name + " found");
    return;
  }
  std::unique_ptr<Message> delivered =
      serializer_->Deserialize(frame->messageType, frame->body ? frame->body->Data() : nullptr, frame->bodyLength);
  if (!delivered) {
    ORVIK_LOG_ERROR(*this, "Unable to convert the incoming message from " << endpoint.name);
    return;
  }
  if (!frame->senderName.empty()) {
    if (auto* withSender = dynamic_cast<Sender*>(delivered.get())) {
      // Replies told to it travel back to the peer over this transport.
      withSender->SetSender(CreateRemoteActorRef(endpoint.name, frame->senderName));
    }
  }
  if (tracer_->IsTracing()) {
    if (const auto* request = dynamic_cast<const RequestMessage*>(delivered.get())) {
      tracer_->Trace("TcpActorTransport Deliver RequestMessage", local->GetUri(), request->Envelope().request_id());
    }
  }
  local->GetHost()->PostAndSchedule(std::move(delivered));
}
