// The hub for tests and a client process's side of it: an actor system with
// a transport that knows nothing of the kelsum's host until discovery tells
// it, and the actor "RendezvousProxy" over the hub's rendezvous service.
// Apart from the client's headers, whose records it must not meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Kelsum/KelsumVersion.h"

class ActorSystem;
class TcpActorTransport;

namespace TestHub {
class Hub;
class HubClient;
}  // namespace TestHub

namespace client_test {

/// What the hub is started with besides its kelsum: the key stack its
/// metadata stores announce (the process runs it too), the logins and
/// passwords of its password logins, and the public key it stores in the
/// kelsum's settings (empty: none).
struct HubSideOptions {
  KeyStackVersion keyStack = KeyStackV3;
  std::vector<std::pair<std::string, std::string>> users;
  std::string serverPublicKeyPem;
};

class HubSide {
 public:
  /// The hub serves the kelsum `kelsumId`; its state lives below `stateDirectory`.
  HubSide(const boost::filesystem::path& stateDirectory, const std::string& kelsumId,
          const HubSideOptions& options = {});
  ~HubSide();
  HubSide(const HubSide&) = delete;
  HubSide& operator=(const HubSide&) = delete;

  ActorSystem& System();
  TcpActorTransport& Transport();
  uint16_t Port() const;
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

  /// Creates the actor "RendezvousProxy", as the daemon does before it
  /// makes a client.
  void StartRendezvous();
  /// Files the hub under `name` on the rendezvous service with `version`.
  void RegisterHub(const std::string& name, const ExecutableVersion::SemVer& version);

 private:
  std::string kelsumId_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef rendezvous_;
};

}  // namespace client_test
