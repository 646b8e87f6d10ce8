#include "Actors/Actor.h"

#include <vector>

#include "Actors/ActorFactory.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorSystem.h"
#include "Actors/Message.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

Actor::Actor() = default;

Actor::~Actor() {
  children.clear();
  self.reset();
}

void Actor::OnStart() {}

void Actor::OnReceive(std::unique_ptr<Message> /*message*/) {}

void Actor::OnStop() {
  if (!children.empty()) {
    StopChildren();
    return;
  }
  if (ActorRef me = self.lock()) {
    me->Tell(std::make_unique<ActorStoppedMessage>(), nullptr);
  }
}

void Actor::OnAttachChild(ActorRef child, std::string name) {
  if (children.contains(name)) {
    ORVIK_THROW(InvalidArgumentException("Child actor '" + name + "' already exists"));
  }
  children.emplace(std::move(name), std::move(child));
}

void Actor::OnChildStopped(const std::string& name) {
  children.erase(name);
  if (!children.empty() || host == nullptr) {
    return;
  }
  const ActorState state = host->GetState();
  if (state == ActorState::STOPPING || state == ActorState::STOPPED) {
    if (ActorRef me = self.lock()) {
      me->Tell(std::make_unique<ActorStoppedMessage>(), nullptr);
    }
  }
}

ActorRef Actor::CreateChild(const std::string& name, const ActorBuilder& builder) {
  if (factory == nullptr) {
    ORVIK_THROW(InvalidStateException(
        "Cannot create a child actor if the parent does not exist in the actor system"));
  }
  ActorRef child = factory->CreateActor(builder, name, self);
  OnAttachChild(child, name);
  return child;
}

ActorRef Actor::FindActor(const std::string& address) {
  ActorSystem* system = GetActorSystem();
  return system == nullptr ? nullptr : system->GetActorRef(address);
}

void Actor::SendDelayed(int64_t delayMilliseconds, const ActorRef& target,
                        std::unique_ptr<Message> message) {
  ActorSystem* system = GetActorSystem();
  if (system == nullptr) {
    ORVIK_THROW(InvalidStateException("The actor does not belong to an actor system"));
  }
  system->SendDelayed(delayMilliseconds, target, std::move(message));
}

void Actor::StopChildren() {
  // Told from a copy, so the map may change while the stops go out.
  std::vector<ActorRef> snapshot;
  snapshot.reserve(children.size());
  for (const auto& [name, child] : children) {
    snapshot.push_back(child);
  }
  for (const ActorRef& child : snapshot) {
    if (child) {
      child->Tell(std::make_unique<StopMessage>(0), nullptr);
    }
  }
}

ActorSystem* Actor::GetActorSystem() const {
  return factory == nullptr ? nullptr : factory->GetSystem();
}
