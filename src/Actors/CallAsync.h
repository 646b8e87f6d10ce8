// Helpers for code that runs inside a call of a resumable actor: the actor it
// runs in, the await call made through it, waiting for several futures, and
// handing work to the worker pool; ResumableActor::AwaitDelay, the pause, is
// defined with them. None of them blocks a thread: they park the running call
// through its resumable host.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/AsyncFunctionMessage.h"
#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"

/// The resumable actor whose call runs on this thread. Throws
/// ExceptionWrapper<InternalErrorException> "Async/Await call outside the
/// context of a resumable actor." anywhere else.
ResumableActor* CurrentActor();

namespace call_async_detail {

/// Parks the caller's running call until every listed future (not empty) is
/// delivered.
void AwaitAll(ResumableActor& caller, std::span<const FutureMessageRef> futures);
/// Tells `query` to the worker pool of `system`, with no sender host. Throws
/// InvalidStateException when the system has no worker pool.
void TellWorkerPool(ActorSystem& system, std::unique_ptr<Message> query);
/// The worker pool's reference; throws InvalidStateException when there is
/// none.
const ActorRef& WorkerPoolOf(ActorSystem& system);

}  // namespace call_async_detail

/// Calls `method` of interface I on `target` from the current actor and parks
/// the running call until the answer arrives; returns it or rethrows the
/// callee's exception. The call carries the current actor's current
/// priority, so a call made while serving a query keeps that query's
/// priority. Throws the InternalErrorException of CurrentActor outside a
/// resumable actor's call, before anything is built.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R AwaitCallInCurrentActor(const ActorRef& target, M method, Args&&... args) {
  ResumableActor* caller = CurrentActor();
  return AwaitCall(*caller, caller->GetCurrentPriority(), target, method, std::forward<Args>(args)...);
}

/// Waits until every future of [first, last) (a range of FutureMessageRef)
/// has been delivered; returns at once when all are ready and delivered.
/// The answers are then read one by one (Future<T>::Get returns at once).
/// ActorStoppedException when the caller's host stops meanwhile.
template <typename Iterator>
void AwaitAllFutures(ResumableActor& caller, Iterator first, Iterator last) {
  std::vector<FutureMessageRef> pending;
  for (; first != last; ++first) {
    const FutureMessageRef& future = *first;
    if (!future->IsReady() || !future->IsDelivered()) {
      pending.push_back(future);
    }
  }
  if (!pending.empty()) {
    call_async_detail::AwaitAll(caller, pending);
  }
}

/// Waits until one future of `futures` (not empty) has been delivered and
/// returns it: the first one in list order that is ready and delivered
/// already, else the first to be delivered. ActorStoppedException when the
/// caller's host stops meanwhile.
FutureMessageRef AwaitAnyFuture(ResumableActor& caller, const std::vector<FutureMessageRef>& futures);

/// Waits until `future` has been delivered or `stop` is asked to stop (on
/// any thread), whichever comes first; true when the future has been
/// delivered (also when both have happened). A future left waiting goes on:
/// its answer, when it comes, reaches only its continuation (Then).
/// ActorStoppedException when the caller's host stops meanwhile.
bool AwaitFutureUnlessStopped(ResumableActor& caller, const FutureMessageRef& future, const std::stop_token& stop);

/// Runs `function` on a worker actor of the system's worker pool, in
/// parallel with the caller, and returns the future of its answer (the
/// caller usually waits with Future<T>::Get; the function's exception is
/// rethrown there). Only inside a resumable actor's call, which is the
/// query's sender.
template <typename T, typename F>
[[nodiscard]] std::shared_ptr<Future<T>> PostAsyncFunction(ActorSystem& system, F&& function) {
  ResumableActor* sender = CurrentActor();
  auto message = std::make_unique<AsyncFunctionMessage<T>>(std::forward<F>(function));
  auto future = std::make_shared<Future<T>>(ActorRefWeak(call_async_detail::WorkerPoolOf(system)));
  // The function message has priority 0, so the answer comes back at 5.
  auto query = std::make_unique<Query<T>>(sender->GetSelf(), std::move(message), FutureMessageRef(future));
  call_async_detail::TellWorkerPool(system, std::move(query));
  return future;
}
