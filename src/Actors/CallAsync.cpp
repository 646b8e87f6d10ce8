#include "Actors/CallAsync.h"

#include <array>
#include <stop_token>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

ResumableActorHostBase& ResumableHostOf(ResumableActor& actor) {
  ActorHost* host = actor.GetHost();
  ResumableActorHostBase* resumable = host == nullptr ? nullptr : host->GetResumableHost();
  if (resumable == nullptr) {
    ORVIK_THROW(InvalidStateException("Only a call on a resumable host can await a future"));
  }
  return *resumable;
}

}  // namespace

// Out of line on purpose: a call that parked may go on on another thread, so
// the thread-local variable is looked up afresh at every use.
ResumableActor* CurrentActor() {
  ResumableActor* actor = ResumableActorHostBase::currentActor;
  if (actor == nullptr) {
    ORVIK_THROW(InternalErrorException("Async/Await call outside the context of a resumable actor."));
  }
  return actor;
}

void call_async_detail::AwaitAll(ResumableActor& caller, std::span<const FutureMessageRef> futures) {
  ResumableHostOf(caller).AwaitAll(futures);
}

FutureMessageRef AwaitAnyFuture(ResumableActor& caller, const std::vector<FutureMessageRef>& futures) {
  for (const FutureMessageRef& future : futures) {
    if (future->IsReady() && future->IsDelivered()) {
      return future;
    }
  }
  return ResumableHostOf(caller).AwaitAny(futures);
}

bool AwaitFutureUnlessStopped(ResumableActor& caller, const FutureMessageRef& future, const std::stop_token& stop) {
  const auto delivered = [&future] { return future->IsReady() && future->IsDelivered(); };
  if (delivered() || stop.stop_requested()) {
    return delivered();
  }
  if (!stop.stop_possible()) {
    ResumableHostOf(caller).AwaitAll(std::span<const FutureMessageRef>(&future, 1));
    return true;
  }
  const ActorRefWeak self = caller.GetSelf();
  auto stopped = std::make_shared<Future<void>>(self);
  auto promise = std::make_unique<PromiseMessage>(0, stopped);
  {
    // Runs once at most, on the thread that asks to stop (or here, when it
    // has asked already), and touches nothing of the actor but its
    // reference; its end is awaited when it is destroyed, so what it takes
    // outlives it.
    const std::stop_callback wake(stop, [&self, &promise] {
      promise->GetFuture()->SetResult(nullptr);
      if (const ActorRef target = self.lock()) {
        target->Tell(std::move(promise), nullptr);
      }
    });
    const std::array<FutureMessageRef, 2> either{future, stopped};
    ResumableHostOf(caller).AwaitAny(either);
  }
  return delivered();
}

const ActorRef& call_async_detail::WorkerPoolOf(ActorSystem& system) {
  const ActorRef& pool = system.GetWorkerPool();
  if (pool == nullptr) {
    ORVIK_THROW(InvalidStateException("The actor system has no worker pool"));
  }
  return pool;
}

void call_async_detail::TellWorkerPool(ActorSystem& system, std::unique_ptr<Message> query) {
  WorkerPoolOf(system)->Tell(std::move(query), nullptr);
}

void ResumableActor::AwaitDelay(int64_t delayMilliseconds) {
  ActorRef self = GetSelf().lock();
  const ActorHost* host = GetHost();
  if (self == nullptr || (host != nullptr && host->GetState() == ActorState::STOPPED)) {
    // Nothing can come back to an actor that has no reference left, and a
    // stopped actor's delays were let go at its stop.
    ORVIK_THROW(ActorStoppedException());
  }
  auto future = std::make_shared<Future<void>>(GetSelf());
  auto promise = std::make_unique<PromiseMessage>(0, future);
  // Ready at once: the pause is the promise's way through the timer and the
  // mailbox.
  future->SetResult(nullptr);
  SendDelayed(delayMilliseconds, self, std::move(promise));
  const FutureMessageRef awaited = future;
  ResumableHostOf(*this).AwaitAny({&awaited, 1});
}
