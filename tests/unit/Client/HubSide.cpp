/*
 * Runs a hub and a client process's actor system side by side, both built in the constructor.
 * Calls for the system and transport go to the client half, the port comes from the hub.
 * StartRendezvous has to come before RegisterHub, which sends its call through the actor created
 * there.
 */
#include "HubSide.h"

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "HubClient.h"
#include "Rendezvous/RendezvousProxy.h"
#include "TestHub.h"

namespace client_test {

HubSide::HubSide(const boost::filesystem::path& stateDirectory, const std::string& kelsumId,
                 const HubSideOptions& side)
    : kelsumId_(kelsumId) {
  TestHub::HubOptions options;
  options.stateDirectory = stateDirectory;
  options.kelsums = {kelsumId};
  // The key stack the process runs (the newest format's unless asked).
  options.announcedKeyStackVersion = side.keyStack;
  for (const auto& [login, password] : side.users) {
    options.users.push_back(TestHub::HubUser{login, SecureString(password)});
  }
  options.serverPublicKeyPem = side.serverPublicKeyPem;
  hub_ = std::make_unique<TestHub::Hub>(options);
  // Built after the hub, whose CA certificate and port it takes.
  client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), "unrelated-host", hub_->Port());
}

HubSide::~HubSide() {
  // Runs before the members are destroyed, so the actor stops while the client's system still
  // exists; null when StartRendezvous was never called.
  if (rendezvous_ != nullptr) {
    System().StopActor(rendezvous_, std::chrono::seconds(300));
  }
}

ActorSystem& HubSide::System() { return client_->System(); }
TcpActorTransport& HubSide::Transport() { return client_->Transport(); }
uint16_t HubSide::Port() const { return hub_->Port(); }

void HubSide::StartRendezvous() { rendezvous_ = RendezvousHelper::CreateRendezvous(Address(), System()); }

void HubSide::RegisterHub(const std::string& name, const ExecutableVersion::SemVer& version) {
  RegistrationInfo info;
  // The kelsum's id doubles as the node's; text that is no UUID makes the cast throw.
  info.nodeUuid = boost::lexical_cast<boost::uuids::uuid>(kelsumId_);
  info.nodeIndex = 1;
  info.hostName = "hub";
  info.dataEndpoints = {Address()};
  info.version = version;
  CallExternal(0, rendezvous_, &RendezvousBase::Register, name, info);
}

}  // namespace client_test
