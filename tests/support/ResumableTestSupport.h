// Shared pieces of the resumable-actor tests: a resumable actor whose calls
// are test code handed over in messages, futures that the test completes by
// hand, and an actor system on a dispatcher that the test thread drives.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHost.h"
#include "ActorTestSupport.h"

namespace resumable_test {

class ResumableTestActor;

/// A call to run inside the actor: the test's code, on the actor's stack.
class RunMessage final : public Message {
 public:
  RunMessage(std::function<void(ResumableTestActor&)> function, MessagePriority priority)
      : function(std::move(function)), priority(priority) {}
  MessagePriority GetPriority() const override { return priority; }
  std::function<void(ResumableTestActor&)> function;
  const MessagePriority priority;
};

/// A resumable actor whose hooks are callables (each may be left empty) and
/// that runs the function of every RunMessage as one of its calls.
class ResumableTestActor : public ResumableActor {
 public:
  struct Hooks {
    std::function<void(ResumableTestActor&)> onStart{};
    std::function<void(ResumableTestActor&)> onStop{};
    std::function<void(ResumableTestActor&, const std::string&)> onChildStopped{};
  };

  ResumableTestActor() = default;
  explicit ResumableTestActor(Hooks hooks) : hooks_(std::move(hooks)) {}

  void OnStart() override {
    if (hooks_.onStart) {
      hooks_.onStart(*this);
    }
  }
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* run = dynamic_cast<RunMessage*>(message.get())) {
      const auto function = run->function;
      function(*this);
    }
  }
  void OnStop() override {
    if (hooks_.onStop) {
      hooks_.onStop(*this);
    }
    Actor::OnStop();
  }
  void OnChildStopped(const std::string& name) override {
    if (hooks_.onChildStopped) {
      hooks_.onChildStopped(*this, name);
    }
    Actor::OnChildStopped(name);
  }

  ResumableActorHost& Host() const { return static_cast<ResumableActorHost&>(*GetHost()); }

  FutureMessageRef AwaitAny(std::initializer_list<FutureMessageRef> futures) {
    return Host().AwaitAny({futures.begin(), futures.size()});
  }
  void AwaitAll(std::initializer_list<FutureMessageRef> futures) {
    Host().AwaitAll({futures.begin(), futures.size()});
  }

 private:
  Hooks hooks_;
};

inline ActorBuilder BuildResumable(ResumableTestActor::Hooks hooks = {}) {
  return [hooks] { return new ResumableTestActor(hooks); };
}

/// A future and its promise; the test completes the future and tells the
/// promise to the awaiting actor.
template <typename T>
struct Pending {
  std::shared_ptr<Future<T>> future;
  std::unique_ptr<PromiseMessage> promise;
};

template <typename T>
Pending<T> MakePending(MessagePriority promisePriority = 0) {
  auto future = std::make_shared<Future<T>>();
  return {future, std::make_unique<PromiseMessage>(promisePriority, future)};
}

/// Completes the future with `value` and tells its promise to `actor`.
inline void Resolve(Pending<int>& pending, int value, const ActorRef& actor) {
  pending.future->SetResult(std::make_unique<ResultMessage<int>>(value));
  actor->Tell(std::move(pending.promise), nullptr);
}

inline void Resolve(Pending<void>& pending, const ActorRef& actor) {
  pending.future->SetResult(nullptr);
  actor->Tell(std::move(pending.promise), nullptr);
}

inline ResumableActorHost& HostOf(const ActorRef& actor) {
  return static_cast<ResumableActorHost&>(*std::dynamic_pointer_cast<LocalActorRef>(actor)->GetHost());
}

inline ResumableTestActor& ActorOf(const ActorRef& actor) {
  return static_cast<ResumableTestActor&>(*HostOf(actor).GetActor());
}

inline void RunIn(const ActorRef& actor, std::function<void(ResumableTestActor&)> function,
                  MessagePriority priority = 0) {
  actor->Tell(std::make_unique<RunMessage>(std::move(function), priority), nullptr);
}

/// The manual actor system with resumable test actors.
class ManualSystemFixture : public actors_test::ManualActorSystemFixture {
 protected:
  ActorRef Create(const std::string& name, ResumableTestActor::Hooks hooks = {}) {
    Track(name);
    return system_->CreateActorOf(manual_, name, BuildResumable(std::move(hooks)));
  }
};

}  // namespace resumable_test
