/*
 * Turns a message told to an actor.direct reference into a lookup by path in the actor system,
 * made afresh for each message, and a Tell on the reference found.
 */
#include "Actors/DirectTransport.h"

#include <Poco/URI.h>

#include "Actors/ActorSystem.h"
#include "Actors/Message.h"

namespace {

constexpr const char* kDirectScheme = "actor.direct";
constexpr const char* kDirectPrefix = "actor.direct://local/";

}  // namespace

DirectActorRef::DirectActorRef(const Poco::URI& uri, DirectTransport* transport)
    : RemoteActorRef(uri), transport_(transport) {}

DirectActorRef::~DirectActorRef() = default;

void DirectActorRef::Tell(std::unique_ptr<Message> message, ActorHostBase* /*sender*/) {
  transport_->Deliver(std::move(message), GetParsedUri());
}

DirectTransport::DirectTransport(ActorSystem* system) : system_(system) {}

DirectTransport::~DirectTransport() = default;

void DirectTransport::Start() {}

void DirectTransport::Stop() {}

std::string DirectTransport::GetScheme() const { return kDirectScheme; }

ActorRef DirectTransport::CreateActorRef(const Poco::URI& uri) {
  return std::make_shared<DirectActorRef>(uri, this);
}

std::vector<std::string> DirectTransport::GetLocalAddresses() const { return {}; }

void DirectTransport::Deliver(std::unique_ptr<Message> message, const Poco::URI& uri) {
  // The path ("/Name") has no scheme, so the system looks it up among its
  // registered actors and never comes back to a transport.
  const ActorRef target = system_->GetActorRef(uri.getPath());
  // The local shared pointer keeps the target reference alive through its Tell. On null the
  // message was never moved from, so it is destroyed with the parameter.
  if (target != nullptr) {
    target->Tell(std::move(message), nullptr);
  }
}

std::string DirectTransport::MakeUri(const std::string& name) { return kDirectPrefix + name; }

// For "store" and "7" the URI's path is "/store/7", which Deliver looks up as one name. The parts
// are joined unescaped, so neither may hold a '?' or '#', which would end the path there.
std::string DirectTransport::MakeUri(const std::string& part1, const std::string& part2) {
  return kDirectPrefix + part1 + "/" + part2;
}
