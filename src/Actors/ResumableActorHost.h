// The host of a resumable actor: runs every call of the actor (the start, the
// stop, each ordinary message, each future continuation) on a private stack
// of 64 KiB, so that a call can wait for answers without blocking its worker.
//
// A call that awaits futures not yet delivered is parked with its stack; the
// worker goes back to the dispatcher, and the host takes a fresh stack for
// its next call. The PromiseMessage that completes an awaited future arrives
// through the mailbox like any other message; delivering it switches to the
// parked stack, on whichever worker delivers it, and the call goes on from
// where it stopped. Calls of one actor thus interleave at their await points
// but never run at the same time.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Actors/ActorHost.h"
#include "Actors/Fwd.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/StackContext.h"

class ResumableActorHost;
class Profiler;

/// One parked call; a node of its host's list of parked calls.
struct SuspendedCall {
  /// Wake when any one awaited future is delivered.
  static constexpr int32_t kAny = 0;
  /// Wake when every awaited future is delivered.
  static constexpr int32_t kAll = 1;

  /// The futures the call still waits for.
  std::vector<FutureMessageRef> awaited;
  int32_t mode = kAny;
  /// The stack that holds the call, and where on it the call stopped.
  StackContext* stack = nullptr;
  void* context = nullptr;
  /// When the call was first entered (profile clock), and the host's
  /// profiler when profiling was on then, else null.
  int64_t started = 0;
  Profiler* profiler = nullptr;
  /// The host that parked the call, and the call's place in its list.
  const ResumableActorHost* host = nullptr;
  std::list<SuspendedCall>::iterator position;
};

/// Always held by std::shared_ptr (made by ActorHostFactory for every
/// ResumableActor). Everything but the ActorHost operations that say so runs
/// on the one thread that currently runs the host.
///
/// A call must not park while it handles an exception (inside a catch
/// block): the parked call may resume on another thread, whose record of the
/// exceptions being handled is not the one the catch block started with.
class ResumableActorHost : public ActorHost, public ResumableActorHostBase {
 public:
  /// The function of a call: runs on the host's stack with the host and the
  /// call's message (which may be empty).
  using CallFunction = void (*)(ResumableActorHost& host, std::unique_ptr<Message> message);

  /// What is handed into a stack to start a call there.
  struct CallRecord {
    CallFunction function = nullptr;
    std::unique_ptr<Message> message;
    ResumableActorHost* host = nullptr;
  };

  /// The arguments of ActorHost; the actor must be a ResumableActor
  /// (InvalidArgumentException otherwise). Takes a stack from the pool.
  ResumableActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                     ActorRefWeak parent);
  /// Gives the current stack back to the pool; parked calls are dropped
  /// without being resumed and their stacks freed.
  ~ResumableActorHost() override;

  /// The start and the stop run on a stack, so OnStart and OnStop may await.
  void PerformStart(std::unique_ptr<Message> message) override;
  void PerformStop(std::unique_ptr<Message> message) override;
  /// Runs OnReceive on a stack while STARTING or RUNNING; otherwise the
  /// message is a dead letter.
  void ProcessMessage(std::unique_ptr<Message> message) override;
  /// Parks the running call until the start has ended and every call that
  /// parked here before it has been resumed; throws ActorStoppedException
  /// unless the actor is then RUNNING. Only from a call on this host's stack.
  void AwaitRunningState() override;
  /// While the start runs, and until the calls that waited for it have all
  /// been resumed.
  bool CallsAwaitStart() const override;
  ResumableActorHostBase* GetResumableHost() override;
  /// Does nothing while calls are parked: the last of them to finish
  /// completes the stop.
  void CompleteStop(std::unique_ptr<Message> message) override;
  /// Marks the start as ended (the running-state event) however it ends. An
  /// ActorStoppedException out of OnStart leaves the actor STOPPED without
  /// error; other exceptions pass on.
  void DoStartActor() override;
  /// Waits for the start to end first; an ActorStoppedException leaves the
  /// actor STOPPED without error.
  void DoStopActor() override;

  /// Parks the running call until any listed future is delivered; returns
  /// that future. Throws ActorStoppedException when the host has stopped
  /// meanwhile, InvalidStateException when not called on this host's stack.
  FutureMessageRef AwaitAny(std::span<const FutureMessageRef> futures) override;
  /// Parks the running call until every listed future is delivered (a future
  /// listed twice counts once). Throws as AwaitAny.
  void AwaitAll(std::span<const FutureMessageRef> futures) override;
  /// Marks the promise's future delivered, runs its continuation first (as a
  /// call of its own), then resumes the call waiting for it when that call's
  /// wait is over.
  void DeliverPromise(std::unique_ptr<Message> promise) override;

  /// Runs one call on the host's stack; returns when the call has finished
  /// or parked. What the function throws is logged and swallowed there
  /// (ActorStoppedException silently). Throws ExceptionWrapper<std::bad_alloc>
  /// when the call parked and no replacement stack can be made.
  void RunOnStack(CallRecord record);
  void RunOnStack(CallFunction function, std::unique_ptr<Message> message);

  /// Runs the continuation of the promise's future, with the actor's current
  /// priority set to the future's; what the continuation throws is logged.
  /// Runs as a call of its own on the host's stack (DeliverPromise hands it
  /// to RunOnStack), so the continuation may await.
  void PerformThen(std::unique_ptr<Message> promise);

  /// The hosted actor.
  ResumableActor& GetResumableActor() const { return *resumableActor_; }
  /// Number of parked calls (walks the list).
  size_t GetSuspendedCount() const;
  /// Whether a start has ended (however it ended).
  bool HasStartEnded() const { return startEnded_; }

 private:
  struct AwaitRequest;

  friend struct ResumableStackEntry;

  // Parks the running call with the request; returns the PromiseMessage
  // whose delivery resumed it. Only on this host's stack.
  PromiseMessage* Suspend(AwaitRequest& request);
  // Parks a call that came back from its stack with an await request.
  void Park(AwaitRequest& request, int64_t started, Profiler* callProfiler);
  // Runs one call's function on the stack, logging what escapes it.
  void RunCall(CallFunction function, std::unique_ptr<Message> message);
  // A new entry point on a fresh stack for the next call.
  void PrepareFreshStack();
  // Wakes the oldest call of the start line, if any.
  void ResumeStartLine();
  // Marks the start ended and wakes the start line.
  void EndStart();

  // Set in the constructor, then read-only.
  ResumableActor* resumableActor_;
  // Owner host thread only.
  std::list<SuspendedCall> suspended_;  // oldest first
  // The record of the last parked call that finished, kept with its list
  // node and its list of futures for the next call that parks: most calls
  // of a host park one at a time, and so park without allocating.
  std::list<SuspendedCall> spare_;
  StackReturn returnContext_;      // while a call runs: where to jump back
  void* context_ = nullptr;        // entry point of the current stack
  StackContext* stack_ = nullptr;  // the current stack
  // A completion of the stop arrived while calls were parked; the last of
  // them to finish completes it.
  bool stopCompletionDeferred_ = false;
  // The calls waiting for the start, oldest first. Waking them all at once
  // would let a call that is still in the mailbox when the start ends run
  // ahead of them; so the start's end resumes the first, each resumed call
  // the next, and a call that comes while the line is not empty joins it.
  std::deque<std::unique_ptr<PromiseMessage>> startLine_;
  // Calls of the line not yet resumed (the one whose wake-up is on its way
  // included).
  int32_t waitingForStart_ = 0;
  bool startEnded_ = false;
};
