#pragma once

#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/MethodCallMessage.h"

/// Delivers events to an actor as calls of a member function of one of its
/// interfaces (priority 0, sent as external calls whose answers nobody
/// awaits), on the actor's own thread. Holds the actor weakly: events for an
/// actor that no longer exists are dropped. The arguments are copied into the
/// call when the event is raised.
template <typename I, typename... Args>
class ActorEventHandler final : public EventHandlerBase<Args...> {
 public:
  using Method = void (I::*)(Args...);

  ActorEventHandler(const ActorRef& actor, Method method) : actor_(actor), method_(method) {}

  void Handle(Args... args) override {
    if (ActorRef target = actor_.lock()) {
      // The future is dropped: a failure of the handler stays with the actor.
      MakeExternalCall(0, target, method_, std::forward<Args>(args)...);
    }
  }

  /// The same actor (also once it is gone) and the same member function.
  bool IsSame(const EventHandlerBase<Args...>* other) const override {
    const auto* same = dynamic_cast<const ActorEventHandler*>(other);
    return same != nullptr && !actor_.owner_before(same->actor_) && !same->actor_.owner_before(actor_) &&
           same->method_ == method_;
  }

 private:
  ActorRefWeak actor_;
  Method method_;
};
