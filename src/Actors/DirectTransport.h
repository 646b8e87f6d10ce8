// The transport of "actor.direct" addresses: delivery by name to actors of
// this process, for components that address their actors by URI whether the
// actors are local or remote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Actors/RemoteActorRef.h"
#include "Actors/Transport.h"

class DirectTransport;

/// A reference to "actor.direct://local/" + name. Resolves the name at every
/// Tell, so it may be made before the actor exists and outlives it harmlessly.
/// Holds its transport by plain pointer: the transport must outlive it (the
/// actor system keeps its transports until it is destroyed).
class DirectActorRef final : public RemoteActorRef {
 public:
  DirectActorRef(const Poco::URI& uri, DirectTransport* transport);
  ~DirectActorRef() override;

  /// Hands the message to the transport with the stored URI; the sender host
  /// is ignored.
  void Tell(std::unique_ptr<Message> message, ActorHostBase* sender) override;

 private:
  DirectTransport* const transport_;
};

/// Serves the scheme "actor.direct". Addresses are "actor.direct://local/"
/// followed by the name under which the actor is registered in the actor
/// system; the host part is always "local". It accepts nothing from other
/// processes. Stateless: every operation may run on any thread, any number of
/// times.
class DirectTransport : public Transport {
 public:
  /// `system` is where messages are delivered; not owned, must outlive this.
  explicit DirectTransport(ActorSystem* system);
  ~DirectTransport() override;

  void Start() override;
  void Stop() override;
  /// "actor.direct".
  std::string GetScheme() const override;
  /// A new DirectActorRef for `uri`; whether the actor exists is checked at
  /// each Tell.
  ActorRef CreateActorRef(const Poco::URI& uri) override;
  /// Always empty.
  std::vector<std::string> GetLocalAddresses() const override;

  /// Tells the actor registered under the URI's path the message, with no
  /// sender host. When no actor of that name is registered, the message is
  /// dropped without a word (a query sent so is never answered).
  void Deliver(std::unique_ptr<Message> message, const Poco::URI& uri);

  /// "actor.direct://local/" + name.
  static std::string MakeUri(const std::string& name);
  /// "actor.direct://local/" + part1 + "/" + part2.
  static std::string MakeUri(const std::string& part1, const std::string& part2);

 private:
  ActorSystem* const system_;
};

/// The address of an actor behind another transport:
/// scheme + "://" + id + "/" + id + "/" + name. The id is both the host part
/// and the first path segment, so the path has the two-part form of the direct
/// addresses.
std::string MakeUri(const std::string& id, const std::string& name, const std::string& scheme);
