#include "Actors/RemoteActorRef.h"

#include <Poco/URI.h>

RemoteActorRef::RemoteActorRef(const Poco::URI& uri) : uri_(std::make_unique<Poco::URI>(uri)) {}

RemoteActorRef::~RemoteActorRef() = default;

std::string RemoteActorRef::GetUri() const { return uri_->toString(); }

ActorState RemoteActorRef::GetState() const { return kRemoteState; }
