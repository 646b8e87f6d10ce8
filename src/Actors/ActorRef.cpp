/*
 * Forwards each operation of a local actor's reference to the host it shares ownership of, and
 * turns state values into text.
 */
#include "Actors/ActorRef.h"

#include <array>

#include "Actors/ActorHost.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Message.h"

const std::string& ActorStateText(ActorState state) {
  // Indexed by the enum's numeric value, so the order must match ActorState; static because
  // callers receive a reference into it.
  static const std::array<std::string, 6> kTexts = {"UNDEFINED", "INITIAL",  "STARTING",
                                                    "RUNNING",   "STOPPING", "STOPPED"};
  const auto index = static_cast<size_t>(state);
  return index < kTexts.size() ? kTexts[index] : kTexts[0];
}

ActorRefBase::~ActorRefBase() = default;

LocalActorRef::LocalActorRef(std::shared_ptr<ActorHost> host) : host_(std::move(host)) {}

LocalActorRef::~LocalActorRef() = default;

void LocalActorRef::Tell(std::unique_ptr<Message> message, ActorHostBase* sender) {
  host_->Post(std::move(message), sender);
}

std::string LocalActorRef::GetUri() const { return host_->GetName(); }

ActorState LocalActorRef::GetState() const {
  // Read once, so the value tested is the one returned even if the host changes state meanwhile.
  const ActorState state = host_->GetState();
  if (state >= ActorState::INITIAL && state <= ActorState::STOPPED) {
    return state;
  }
  return ActorState::UNDEFINED;
}
