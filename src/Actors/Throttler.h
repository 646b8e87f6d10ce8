// Decides when the calls of one actor may leave for the actors it calls.
//
// A Throttler limits the calls in flight, limits the volume of work per
// second with a token bucket (each call declares a size), orders waiting
// calls in four priority queues served by credits, fails calls that waited
// longer than their time-out, and fails waiting calls on demand (stop, lost
// connection, cancellation). Every operation runs on the owning actor's
// thread, including the completion of each call, whose promise comes back to
// the owner; so the throttler takes no lock and must never be shared between
// actors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

/// The parameters of one call through a throttler.
struct ExecParams {
  /// Priority of the method-call message; also chooses the waiting queue.
  MessagePriority priority = 0;
  /// Taken from the budget when the call leaves.
  uint64_t size = 0;
  /// Milliseconds the call may wait in a queue; 0 = no limit.
  int64_t timeout = 0;
};

/// Told about every call that leaves a throttler and every call that
/// finishes; runs on the owner's thread.
class ThrottlerOperationObserver {
 public:
  virtual ~ThrottlerOperationObserver();
  /// A call is about to be sent; `message` is its query.
  virtual void OnStarted(Message* message) = 0;
  /// A call's future has completed.
  virtual void OnFinished(FutureMessage* future) = 0;
};

/// Always owned by a std::shared_ptr: each pending completion keeps it alive.
/// Owners call Stop before they let it go, since destruction drops waiting
/// calls without answering them.
class Throttler : public std::enable_shared_from_this<Throttler> {
 public:
  static constexpr uint32_t kUnlimitedInFlight = UINT32_MAX;
  static constexpr uint64_t kUnlimitedRate = UINT64_MAX;

  struct Limits {
    /// Most calls in flight at once; all ones = unlimited.
    uint32_t maxInFlight = kUnlimitedInFlight;
    /// Size units added to the budget per second; all ones = unlimited.
    uint64_t rate = kUnlimitedRate;
    /// Extra size the budget may hold above one second of `rate`.
    uint64_t burst = 0;
    /// Turns a queue gets before the next lower queue is offered one; a 0
    /// is taken as 1.
    uint8_t credits = 1;
  };

  struct Stats {
    uint64_t expired = 0;        // calls dropped for their time-out
    uint64_t expiredWaitUs = 0;  // microseconds they waited
    uint64_t started = 0;        // calls that left in time
    uint64_t startedWaitUs = 0;  // microseconds they waited in a queue
    uint32_t queued = 0;         // waiting calls (counted when read)
    uint32_t inFlight = 0;       // calls sent and not yet finished
  };

  /// One waiting call.
  struct Entry {
    ActorRef target;
    std::unique_ptr<Message> message;  // the query
    ExecParams params;
    std::chrono::nanoseconds queuedAt;
  };

  /// A monotonic time in nanoseconds; read on the owner's thread.
  using Clock = std::function<std::chrono::nanoseconds()>;

  /// `owner` is the actor on whose thread every operation runs; it is the
  /// sender of every query and must outlive the throttler's use. `clock`
  /// measures the budget's refills and the waits; empty: the steady clock.
  Throttler(ResumableActor* owner, const Limits& limits, Clock clock = {});
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;
  virtual ~Throttler();

  /// The current time of the throttler's clock.
  std::chrono::nanoseconds Now();

  /// Calls `method` of `target` through the throttler: sent at once when the
  /// limits allow it, else queued by priority; a call larger than the budget
  /// can ever hold (rate + burst) fails at once with RequestDroppedException. When the answer reaches the
  /// owner, `callback` runs (what it throws is logged and swallowed) and the
  /// call stops counting as in flight. Throws ActorStoppedException after
  /// Stop (nothing is queued), std::bad_weak_ptr when the throttler is not
  /// owned by a std::shared_ptr.
  template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
  [[nodiscard]] std::shared_ptr<Future<R>> Async(const ExecParams& params, FutureMessage::CompleteCallback callback,
                                                 ActorRef target, M method, Args&&... args) {
    if (stopped_) {
      ORVIK_THROW(ActorStoppedException());
    }
    actor_call_detail::RequireTarget(target);
    std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
        *owner_, target, actor_call_detail::MakeCallMessage(params.priority, method, std::forward<Args>(args)...));
    std::shared_ptr<Future<R>> future = query->GetFuture();
    RegisterCompletion(*future, std::move(callback));
    Schedule(params, std::move(target), std::move(query));
    return future;
  }

  /// Fails the waiting call whose future is `future` with `exception` (thrown
  /// as its ExceptionWrapper); false when no waiting call has that future.
  template <typename T>
  bool Fail(const FutureMessage* future, const T& exception) {
    for (int queue = 0; queue < kQueueCount; ++queue) {
      if (CancelQueued(future, Wrap(exception), queue)) {
        return true;
      }
    }
    return false;
  }

  /// Fails every waiting call with `exception`; calls in flight go on.
  template <typename T>
  void FailAll(const T& exception) {
    for (int queue = 0; queue < kQueueCount; ++queue) {
      FailQueued(Wrap(exception), queue);
    }
  }

  /// Refuses further calls and fails the waiting ones with
  /// ActorStoppedException.
  void Stop();

  /// One call in flight has completed; lets waiting calls leave.
  void OnCallFinished(FutureMessage* future);

  void SetMaxInFlight(uint32_t maxInFlight);
  /// A new rate also refills the budget to its new ceiling; the current rate
  /// changes nothing.
  void SetRate(uint64_t rate);
  void SetObserver(std::shared_ptr<ThrottlerOperationObserver> observer);

  /// The token-bucket tick, called periodically by the owner: fails the
  /// waiting calls whose time-outs have passed and those a lower rate left
  /// too large for the budget, adds the budget earned since the previous
  /// tick and lets calls leave. True asks
  /// the owner to keep ticking: while work waits, and for 5 seconds after
  /// the last tick that had work.
  bool Refill();

  /// The counters, with `queued` counted now. Throws a numeric overflow error
  /// beyond 2^32 - 1 waiting calls.
  Stats GetStats() const;

 private:
  static constexpr int kQueueCount = 4;

  struct Queue {
    std::list<Entry> entries;
    uint8_t creditsLeft = 0;
  };

  template <typename T>
  static std::exception_ptr Wrap(const T& exception) {
    return ORVIK_MAKE_EXCEPTION_PTR(exception);
  }

  static int QueueOf(MessagePriority priority);
  uint64_t Ceiling() const;

  void RegisterCompletion(FutureMessage& future, FutureMessage::CompleteCallback callback);
  void Schedule(const ExecParams& params, ActorRef target, std::unique_ptr<Message> message);
  void Send(const ActorRef& target, std::unique_ptr<Message> message);
  bool TryTellNext();
  bool TellAll();
  int PickQueue();
  static std::exception_ptr Oversized();
  static std::exception_ptr TimedOut();
  // Whether `entry` has waited its time-out by `now`; `waitUs` is how long.
  static bool HasTimedOut(const Entry& entry, std::chrono::nanoseconds now, int64_t& waitUs);
  // Counts the head's wait as expired or started.
  bool IsExpired(const Entry& entry);
  // Fails every waiting call that has waited its time-out, or that is larger
  // than the budget can ever hold.
  void DropHopeless();
  void FailCall(Message& message, const std::exception_ptr& exception);
  void CompleteQueued(const std::exception_ptr& exception, int queue, std::list<Entry>::iterator entry);
  void FailQueued(const std::exception_ptr& exception, int queue);
  bool CancelQueued(const FutureMessage* future, const std::exception_ptr& exception, int queue);
  bool HasQueued() const;

  // Owner actor only; no field is locked.
  ResumableActor* owner_;
  Clock clock_;
  uint32_t maxInFlight_;
  uint64_t rate_;
  uint64_t burst_;
  uint8_t credits_;
  Stats stats_;
  std::shared_ptr<ThrottlerOperationObserver> observer_;
  std::array<Queue, kQueueCount> queues_;
  bool stopped_ = false;
  std::chrono::nanoseconds lastRefill_;
  uint64_t budget_;
  std::chrono::nanoseconds lastActivity_;
};
