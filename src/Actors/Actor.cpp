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
  children_.clear();
  self_.reset();
}

void Actor::OnStart() {}

void Actor::OnReceive(std::unique_ptr<Message> /*message*/) {}

void Actor::OnStop() {
  if (!children_.empty()) {
    StopChildren();
    return;
  }
  if (ActorRef me = self_.lock()) {
    me->Tell(std::make_unique<ActorStoppedMessage>(), nullptr);
  }
}

void Actor::OnAttachChild(ActorRef child, std::string name) {
  if (children_.contains(name)) {
    ORVIK_THROW(InvalidArgumentException("Child actor '" + name + "' already exists"));
  }
  children_.emplace(std::move(name), std::move(child));
}

void Actor::OnChildStopped(const std::string& name) {
  children_.erase(name);
  if (!children_.empty() || host_ == nullptr) {
    return;
  }
  const ActorState state = host_->GetState();
  if (state == ActorState::STOPPING || state == ActorState::STOPPED) {
    if (ActorRef me = self_.lock()) {
      me->Tell(std::make_unique<ActorStoppedMessage>(), nullptr);
    }
  }
}

ActorRef Actor::CreateChild(const std::string& name, const ActorBuilder& builder) {
  if (factory_ == nullptr) {
    ORVIK_THROW(
        InvalidStateException("Cannot create a child actor if the parent does not exist in the actor system"));
  }
  ActorRef child = factory_->CreateActor(builder, name, self_);
  OnAttachChild(child, name);
  return child;
}

ActorRef Actor::FindActor(const std::string& address) {
  ActorSystem* system = GetActorSystem();
  return system == nullptr ? nullptr : system->GetActorRef(address);
}

void Actor::SendDelayed(int64_t delayMilliseconds, const ActorRef& target, std::unique_ptr<Message> message) {
  ActorSystem* system = GetActorSystem();
  if (system == nullptr) {
    ORVIK_THROW(InvalidStateException("The actor does not belong to an actor system"));
  }
  system->SendDelayed(delayMilliseconds, target, std::move(message));
}

void Actor::StopChildren() {
  // Told from a copy, so the map may change while the stops go out.
  std::vector<ActorRef> snapshot;
  snapshot.reserve(children_.size());
  for (const auto& [name, child] : children_) {
    snapshot.push_back(child);
  }
  for (const ActorRef& child : snapshot) {
    if (child) {
      child->Tell(std::make_unique<StopMessage>(0), nullptr);
    }
  }
}

ActorSystem* Actor::GetActorSystem() const { return factory_ == nullptr ? nullptr : factory_->GetSystem(); }
