// The ways to call a method of another actor's interface. Each template binds
// the member pointer and copies of the arguments into a method-call message,
// wraps it in a query that carries the answer back, tells it to the target,
// and then treats the answer in its own way:
//
//   MakeQueryCall     from a resumable actor; returns the Future, no wait
//   AwaitCall         from a resumable actor; parks the call until answered
//   MakeExternalCall  from a thread outside the actors; returns a std::future
//   CallExternal      from a thread outside the actors; runs the turns its
//                     call makes ready itself while it can (GuestTurns),
//                     polls briefly for the answer, then blocks until it
//                     arrives
//   SyncCall          AwaitCall inside a resumable actor, else CallExternal
//   SendCall          priority 0 from anywhere; the answer is dropped
//   CallAsyncDelayed  from a resumable actor; delivered after a delay
//
// No template keeps state after it returns. An exception of the called method
// travels back in the answer; a failure while building (a throwing argument
// copy, no target) reaches the caller before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/ActorRef.h"
#include "Actors/ExternalQuery.h"
#include "Actors/GuestTurns.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"

namespace actor_call_detail {

/// Throws InvalidArgumentException for a null target, so that a reference
/// that was never found fails the call instead of the process.
void RequireTarget(const ActorRef& target);

/// A short poll for an answer before the caller sleeps on it. Sleeping on a
/// future and being woken costs each side a system call and the caller some
/// 10 to 40 microseconds before it runs again, more than a short call takes
/// on the actor; polling instead lets the answer through in a fraction of a
/// microsecond, and a completed promise that nobody sleeps on wakes nobody.
/// Only a few callers poll at once, so that they cannot crowd out the
/// workers that produce the answers; the others sleep right away.
class ReplySpin {
 public:
  /// Takes a polling place when one is free.
  ReplySpin();
  ~ReplySpin();
  ReplySpin(const ReplySpin&) = delete;
  ReplySpin& operator=(const ReplySpin&) = delete;

  /// True while the caller should poll on: it holds a place and its time
  /// has not run out. Pauses the core briefly when it returns true, after
  /// the first few microseconds yields it to other runnable threads.
  bool Again();

 private:
  bool polling_;
  uint32_t turns_ = 0;
  int64_t deadline_ = 0;
};

/// The future's value once it is ready, after polling for it briefly.
template <typename R>
R AwaitReply(std::future<R> future) {
  // A caller that ran its call's turns itself often has the answer already,
  // and then takes no polling place and reads no clock.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ReplySpin spin;
    while (spin.Again()) {
      // A zero wait only reads the shared state's word: no system call, and
      // no mark of a sleeper that the answering side would have to wake.
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        break;
      }
    }
  }
  return future.get();
}

/// The call message: the interface of `method`, the priority, and decayed
/// copies of the arguments.
template <InterfaceMethodPointer M, typename... Args>
std::unique_ptr<Message> MakeCallMessage(MessagePriority priority, M method, Args&&... args) {
  return std::make_unique<typename InterfaceMethod<M>::Message>(priority, method, std::forward<Args>(args)...);
}

/// A query of `caller` owning `call`, with a new future that names `target`
/// as the actor serving the call.
template <typename R>
std::unique_ptr<Query<R>> MakeQuery(ResumableActor& caller, const ActorRef& target, std::unique_ptr<Message> call) {
  return std::make_unique<Query<R>>(caller.GetSelf(), std::move(call), Promise<R>::Create(target));
}

}  // namespace actor_call_detail

/// Sends the call as a query from `caller` and returns its future without
/// waiting. The caller reads it with Future<R>::Get; a failure let go
/// unread is only logged.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
[[nodiscard]] std::shared_ptr<Future<R>> MakeQueryCall(ResumableActor& caller, MessagePriority priority,
                                                       const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  callee->Tell(std::move(query), nullptr);
  return future;
}

/// Sends the call as a query from `caller` and parks the caller's running
/// call until the answer has arrived; returns the result or rethrows the
/// method's exception (ActorStoppedException when the caller stops
/// meanwhile). Only inside a call of `caller` on its resumable host.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R AwaitCall(ResumableActor& caller, MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  // The sender host lets the dispatcher keep the target on this worker when
  // it is idle instead of waking another thread for it.
  callee->Tell(std::move(query), caller.GetHost());
  return future->Get(caller);
}

/// Sends the call as an external query and returns the standard future of
/// its answer without waiting. For threads outside the actor system.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
std::future<R> MakeExternalCall(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  auto query = std::make_unique<ExternalQuery<R>>(
      actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::future<R> future = query->GetFuture();
  // A turn run by an outside caller that waits for this answer must not
  // leave the target with that caller.
  const GuestTurns::Pause pause;
  target->Tell(std::move(query), nullptr);
  return future;
}

/// Sends the call as an external query and blocks the calling thread until
/// the answer arrives; returns the result or rethrows the method's exception.
/// A thread outside the pool runs the turns the call makes ready itself
/// while it waits (GuestTurns). Called from a plain actor it blocks that
/// actor's worker thread.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R CallExternal(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  // Inside a turn that such a caller runs, the caller's guest pauses while
  // this call blocks.
  GuestTurns guest;
  std::future<R> future = MakeExternalCall(priority, target, method, std::forward<Args>(args)...);
  guest.Serve([&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return actor_call_detail::AwaitReply(std::move(future));
}

/// AwaitCall with the thread's current resumable actor as caller when one
/// runs on this thread, CallExternal otherwise. For code that may run
/// anywhere.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R SyncCall(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  if (ResumableActor* current = ResumableActorHostBase::currentActor) {
    return AwaitCall(*current, priority, target, method, std::forward<Args>(args)...);
  }
  return CallExternal(priority, target, method, std::forward<Args>(args)...);
}

/// Sends the call with priority 0 from wherever the caller runs and drops
/// the answer: the target runs the method, but neither its result nor its
/// exception reaches the caller (from an actor, a failure is logged when
/// its unread future goes).
template <InterfaceMethodPointer M, typename... Args>
void SendCall(const ActorRef& target, M method, Args&&... args) {
  if (ResumableActor* current = ResumableActorHostBase::currentActor) {
    static_cast<void>(MakeQueryCall(*current, 0, target, method, std::forward<Args>(args)...));
  } else {
    MakeExternalCall(0, target, method, std::forward<Args>(args)...);
  }
}

/// Builds the query from `caller` and has the actor system deliver it to
/// the target after `delayMilliseconds` (at once when not positive); returns
/// the future, which completes only after the target has run the method.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
[[nodiscard]] std::shared_ptr<Future<R>> CallAsyncDelayed(ResumableActor& caller, MessagePriority priority,
                                                          int64_t delayMilliseconds, const ActorRef& target,
                                                          M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  caller.SendDelayed(delayMilliseconds, callee, std::move(query));
  return future;
}
