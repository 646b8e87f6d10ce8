// The server side of the rendezvous protocol: decodes REGISTER, DEREGISTER
// and QUERY requests, forwards them to a registry actor serving
// RendezvousBase and answers with the registry's result. Registrations gain
// the endpoints under which the registering node is seen from here.
//
// Threading: a resumable actor (see ServiceBase). A handler parks while it
// awaits the registry, so requests interleave only there; the handler table
// is filled at construction and only read afterwards. No locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Actors/Fwd.h"
#include "Service/ServiceBase/ServiceBase.h"

class RendezvousMsg;
class RendezvousResponseMsg;
struct RegistrationInfo;

/// The built-in rendezvous server address ("host:443"), used when the
/// setting "rendezvousAddress" is absent.
std::string GetDefaultRendezvousAddress();

class RendezvousServiceActor : public ServiceBase<CallableActor<>> {
 public:
  /// The most requests handled at once.
  static constexpr uint32_t kConcurrencyLimit = 100;

  /// `registry`: the actor that keeps the registrations (RendezvousBase).
  explicit RendezvousServiceActor(ActorRef registry);

  /// A request without a type, or of an unknown type, is logged and left
  /// unanswered. A REGISTER whose node UUID is not 16 bytes is refused
  /// (InvalidArgumentException). Registry failures are answered as errors.
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

  /// Completes `info`'s data endpoints by the external-address rule; a
  /// malformed address is logged at error level and changes nothing.
  void AddExternalAddressEndpoints(RegistrationInfo& info, const std::string& externalAddress);

 protected:
  /// Every client version is served.
  void ValidateRequestVersion(const ExecutableVersion::SemVer& /*client*/) override {}

 private:
  using Handler = void (RendezvousServiceActor::*)(const ActorRef&, const RendezvousMsg&, RendezvousResponseMsg&);
  struct Entry {
    std::string name;
    Handler handler;
  };

  void RegisterHandlers();
  void HandleRegister(const ActorRef& sender, const RendezvousMsg& request, RendezvousResponseMsg& response);
  void HandleQuery(const ActorRef& sender, const RendezvousMsg& request, RendezvousResponseMsg& response);
  void HandleDeregister(const ActorRef& sender, const RendezvousMsg& request, RendezvousResponseMsg& response);

  const ActorRef registry_;
  std::unordered_map<int32_t, Entry> handlers_;
};

/// Makes a RendezvousServiceActor for the actor system's create call.
Actor* CreateRendezvousServiceActor(const ActorRef& registry);
