#include "Actors/RemoteActorRef.h"

#include <Poco/URI.h>

RemoteActorRef::RemoteActorRef(const Poco::URI& uri) : uri(std::make_unique<Poco::URI>(uri)) {}

RemoteActorRef::~RemoteActorRef() = default;

std::string RemoteActorRef::GetUri() const { return uri->toString(); }

ActorState RemoteActorRef::GetState() const { return kRemoteState; }
