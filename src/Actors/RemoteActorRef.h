// The common base of references to actors reached through a transport.
#pragma once

#include <memory>
#include <string>

#include "Actors/ActorRef.h"

namespace Poco {
class URI;
}

/// The address of an actor served by a transport, kept as a parsed URI
/// ("actor.tcp://host:port/Name", "actor.direct://local/Name"). Nothing is
/// known of the remote actor's state, so GetState always answers 6, a value
/// outside the named states. Delivery (Tell) is the subclass's.
///
/// The URI is fixed at construction; every operation may be called from any
/// thread.
class RemoteActorRef : public ActorRefBase {
 public:
  /// The state every remote reference reports.
  static constexpr ActorState kRemoteState = static_cast<ActorState>(6);

  explicit RemoteActorRef(const Poco::URI& uri);
  RemoteActorRef(const RemoteActorRef&) = delete;
  RemoteActorRef& operator=(const RemoteActorRef&) = delete;
  ~RemoteActorRef() override;

  /// The text of the URI.
  std::string GetUri() const override;
  ActorState GetState() const override;

  /// The parsed address.
  const Poco::URI& GetParsedUri() const { return *uri_; }

 private:
  // Held by pointer so that this header does not pull in Poco.
  const std::unique_ptr<const Poco::URI> uri_;
};
