#include "Rendezvous/RendezvousService/RendezvousServiceActor.h"

#include <cstdio>
#include <exception>

#include <Poco/URI.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Rendezvous/RendezvousService/ExternalAddress.h"
#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "Rendezvous/RendezvousService/RendezvousMapping.h"
#include "RendezvousMessages.pb.h"

namespace {

constexpr char kPublicDiscoveryHost[] = "discovery.orvik.net";
constexpr int kPublicDiscoveryPort = 443;

// The host part of an actor address, as the transport names the peer.
std::string HostOf(const ActorRef& sender) {
  if (!sender) {
    return std::string();
  }
  try {
    return Poco::URI(sender->GetUri()).getHost();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

std::string GetDefaultRendezvousAddress() {
  char text[256];
  std::snprintf(text, sizeof(text), "%s:%d", kPublicDiscoveryHost, kPublicDiscoveryPort);
  return text;
}

RendezvousServiceActor::RendezvousServiceActor(ActorRef registry)
    : ServiceBase(KeyStackUnknown, kConcurrencyLimit), registry_(std::move(registry)) {
  RegisterHandlers();
}

void RendezvousServiceActor::RegisterHandlers() {
  handlers_[REGISTER] = {"Register request", &RendezvousServiceActor::HandleRegister};
  handlers_[DEREGISTER] = {"Deregister request", &RendezvousServiceActor::HandleDeregister};
  handlers_[QUERY] = {"Query request", &RendezvousServiceActor::HandleQuery};
}

void RendezvousServiceActor::HandleRequest(std::unique_ptr<RequestMessage> request) {
  const RendezvousMsg& body = *request->Envelope().MutableExtension(rendezvous_request);
  if (!body.has_type()) {
    ORVIK_LOG_WARNING(Log(), "Invalid message with a missing request type received.");
    return;
  }
  const auto entry = handlers_.find(static_cast<int32_t>(body.type()));
  if (entry == handlers_.end()) {
    ORVIK_LOG_WARNING(Log(), "Unknown key store request type received." << static_cast<int>(body.type()));
    return;
  }
  const ActorRef sender = request->GetSender();
  ORVIK_LOG_INFO(Log(), entry->second.name << " received from " << (sender ? sender->GetUri() : std::string()));
  auto response = std::make_unique<ResponseMessage>(*request);
  RendezvousResponseMsg& answer = *response->Envelope().MutableExtension(rendezvous_response);
  (this->*(entry->second.handler))(sender, body, answer);
  Reply(std::move(response), *request);
}

void RendezvousServiceActor::HandleRegister(const ActorRef& sender, const RendezvousMsg& request,
                                            RendezvousResponseMsg& /*response*/) {
  const RendezvousRegisterMsg& registration = request.registration();
  const NodeMsg& node = registration.node();
  if (node.uuid().size() != 16) {
    // An all-zero UUID would read as "no registration" to every client.
    ORVIK_THROW(InvalidArgumentException("A registration needs a node UUID of 16 bytes, got " +
                                         std::to_string(node.uuid().size())));
  }
  RegistrationInfo info =
      Rendezvous::ReadRegistration(&node, registration.has_kelsum() ? &registration.kelsum() : nullptr);
  AddExternalAddressEndpoints(info, HostOf(sender));
  AwaitCall(*this, GetCurrentPriority(), registry_, &RendezvousBase::Register, registration.name(), info);
}

void RendezvousServiceActor::HandleQuery(const ActorRef& /*sender*/, const RendezvousMsg& request,
                                         RendezvousResponseMsg& response) {
  const RegistrationInfo info =
      AwaitCall(*this, GetCurrentPriority(), registry_, &RendezvousBase::Query, request.query().name());
  Rendezvous::FillNodeMsg(info, response.mutable_node());
  if (!info.ssoProvider.empty()) {
    Rendezvous::FillKelsumMsg(info, response.mutable_kelsum());
  }
}

void RendezvousServiceActor::HandleDeregister(const ActorRef& /*sender*/, const RendezvousMsg& request,
                                              RendezvousResponseMsg& /*response*/) {
  AwaitCall(*this, GetCurrentPriority(), registry_, &RendezvousBase::Deregister, request.deregistration().name());
}

void RendezvousServiceActor::AddExternalAddressEndpoints(RegistrationInfo& info,
                                                         const std::string& externalAddress) {
  if (!Rendezvous::AddExternalAddressEndpoints(info.dataEndpoints, externalAddress)) {
    ORVIK_LOG_ERROR(Log(), "The external IP address is malformed: " << externalAddress);
  }
}

Actor* CreateRendezvousServiceActor(const ActorRef& registry) { return new RendezvousServiceActor(registry); }
