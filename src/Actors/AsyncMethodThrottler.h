// Forwards payloads to one operation of an actor with a fixed number of calls
// outstanding, queueing the rest in arrival order.
//
// An actor that is told of work faster than it can do it (remote updates in
// a burst) hands each piece to a throttler instead of doing it in the call
// that brought it: every payload becomes a call of its own, at most
// `maxInFlight` at a time, so the pieces are done one after another while
// the actor goes on serving other messages. The queue holds at most
// `maxQueued` payloads; a payload that finds it full is merged into the
// newest queued one, so a burst costs a bounded number of queued calls and
// keeps its order, and nothing is lost. A call that fails is logged and
// frees its slot like one that succeeds.
//
// Merging bounds the calls, not the memory: the queued payloads still hold
// every unit (update) handed in. The owner bounds that with AwaitRoom, which
// parks the call that handed a payload in until the queue holds fewer than
// `maxQueuedUnits` units, so that its sender, which waits for that answer,
// sends no more meanwhile.
//
// Every operation runs on the owner's turn, the completions included (the
// answers come back to the owner), so nothing is locked; a throttler is
// never shared between actors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/WaiterList.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

/// The counters of one throttler.
struct AsyncMethodThrottlerStats {
  uint32_t inFlight = 0;      // calls told and not yet answered
  size_t queued = 0;          // payloads waiting for a slot
  size_t highWater = 0;       // the most payloads ever waiting at once
  uint64_t told = 0;          // calls told
  uint64_t failed = 0;        // calls answered with a failure
  uint64_t merged = 0;        // payloads merged into a queued one
  size_t queuedUnits = 0;     // units (updates) in the waiting payloads
  size_t unitsHighWater = 0;  // the most units ever waiting at once
  uint64_t heldBack = 0;      // times AwaitRoom parked a call for room
};

/// `I` is the interface whose operation takes the payload `T`, shared so
/// that the bound call may be copied; the operation takes it over.
template <typename I, typename T>
class AsyncMethodThrottler {
 public:
  using Method = void (I::*)(std::shared_ptr<T>);
  /// Appends `later` to `earlier`, keeping the order of both.
  using Merge = std::function<void(T& earlier, T&& later)>;

  /// `owner` sends the calls and receives the answers; it and `logger`
  /// outlive the throttler's use. `maxInFlight` and `maxQueued` are at least
  /// 1; `what` names a payload in the log ("a batch of remote updates").
  /// `maxQueuedUnits` is the room AwaitRoom waits for; a payload's units
  /// are its std::size, or 1 for a payload without one.
  AsyncMethodThrottler(ResumableActor& owner, ActorRef target, Method method, uint32_t maxInFlight, size_t maxQueued,
                       Merge merge, const Logger& logger, std::string what, size_t maxQueuedUnits = SIZE_MAX)
      : owner_(owner),
        target_(std::move(target)),
        method_(method),
        maxInFlight_(std::max<uint32_t>(maxInFlight, 1)),
        maxQueued_(std::max<size_t>(maxQueued, 1)),
        merge_(std::move(merge)),
        logger_(logger),
        what_(std::move(what)),
        maxQueuedUnits_(std::max<size_t>(maxQueuedUnits, 1)),
        state_(std::make_shared<State>()) {
    state_->throttler = this;
  }
  AsyncMethodThrottler(const AsyncMethodThrottler&) = delete;
  AsyncMethodThrottler& operator=(const AsyncMethodThrottler&) = delete;
  /// Answers still to come find no throttler and are only consumed.
  ~AsyncMethodThrottler() {
    state_->throttler = nullptr;
    state_->room.NotifyAll();
  }

  /// Tells the payload at once when a slot is free, else queues it (merged
  /// into the newest queued payload when the queue is full). Throws
  /// ActorStoppedException after Stop; the payload stays with the caller.
  void Async(std::unique_ptr<T>& payload) {
    if (stopped_) {
      ORVIK_THROW(ActorStoppedException());
    }
    std::unique_ptr<T> taken = std::move(payload);
    if (state_->inFlight < maxInFlight_) {
      DoTell(std::move(taken));
      return;
    }
    queuedUnits_ += UnitsOf(*taken);
    state_->unitsHighWater = std::max(state_->unitsHighWater, queuedUnits_);
    if (pending_.size() >= maxQueued_) {
      merge_(*pending_.back(), std::move(*taken));
      ++state_->merged;
      return;
    }
    pending_.push_back(std::move(taken));
    state_->highWater = std::max(state_->highWater, pending_.size());
  }

  /// Parks the owner's running call while the queue holds `maxQueuedUnits`
  /// units or more; returns at once when there is room, and when the
  /// throttler stops or goes meanwhile. Touches nothing of the throttler
  /// after parking, which may have been destroyed by then. Throws
  /// ActorStoppedException when the owner stops while the call is parked.
  void AwaitRoom() {
    const std::shared_ptr<State> state = state_;
    while (state->throttler != nullptr && !state->throttler->stopped_ &&
           state->throttler->queuedUnits_ >= state->throttler->maxQueuedUnits_) {
      ++state->heldBack;
      state->room.Wait();
    }
  }

  /// Refuses further payloads and frees the queued ones unsent; calls in
  /// flight still complete, calls parked in AwaitRoom return.
  void Stop() {
    stopped_ = true;
    std::deque<std::unique_ptr<T>>().swap(pending_);
    queuedUnits_ = 0;
    state_->room.NotifyAll();
  }

  bool IsStopped() const { return stopped_; }

  AsyncMethodThrottlerStats GetStats() const {
    AsyncMethodThrottlerStats stats;
    stats.inFlight = state_->inFlight;
    stats.queued = pending_.size();
    stats.highWater = state_->highWater;
    stats.told = state_->told;
    stats.failed = state_->failed;
    stats.merged = state_->merged;
    stats.queuedUnits = queuedUnits_;
    stats.unitsHighWater = state_->unitsHighWater;
    stats.heldBack = state_->heldBack;
    return stats;
  }

 private:
  // Shared with the completions, which may outlive the throttler.
  struct State {
    AsyncMethodThrottler* throttler = nullptr;
    uint32_t inFlight = 0;
    size_t highWater = 0;
    uint64_t told = 0;
    uint64_t failed = 0;
    uint64_t merged = 0;
    size_t unitsHighWater = 0;
    uint64_t heldBack = 0;
    // Calls parked in AwaitRoom; woken whenever a payload leaves the queue.
    WaiterList room;
  };

  static size_t UnitsOf(const T& payload) {
    if constexpr (requires { std::size(payload); }) {
      return std::size(payload);
    } else {
      return 1;
    }
  }

  void DoTell(std::unique_ptr<T> payload) {
    // The batch call goes at priority 0 whatever the priority of the call
    // that handed the payload in.
    std::unique_ptr<Query<void>> query = actor_call_detail::MakeQuery<void>(
        owner_, target_, actor_call_detail::MakeCallMessage(0, method_, std::shared_ptr<T>(std::move(payload))));
    std::shared_ptr<Future<void>> future = query->GetFuture();
    future->Then([state = state_](FutureMessage* done) { OnAnswer(state, done); });
    ++state_->inFlight;
    ++state_->told;
    target_->Tell(std::move(query), nullptr);
  }

  // Runs on the owner's turn for every told payload, whatever its outcome.
  static void OnAnswer(const std::shared_ptr<State>& state, FutureMessage* done) {
    --state->inFlight;
    // The answer is taken here: nobody else reads this future.
    done->SetConsumed();
    AsyncMethodThrottler* throttler = state->throttler;
    if (done->HasException()) {
      ++state->failed;
      if (throttler != nullptr) {
        ORVIK_LOG_WARNING(throttler->logger_,
                          "Failed to process "
                              << throttler->what_ << ", going on with the next: "
                              << ExceptionToString(done->GetException(), "", ExceptionDetails::Level::Original));
      }
    }
    if (throttler == nullptr || throttler->pending_.empty() || state->inFlight >= throttler->maxInFlight_) {
      return;
    }
    std::unique_ptr<T> next = std::move(throttler->pending_.front());
    throttler->pending_.pop_front();
    throttler->queuedUnits_ -= std::min(throttler->queuedUnits_, UnitsOf(*next));
    throttler->DoTell(std::move(next));
    if (throttler->queuedUnits_ < throttler->maxQueuedUnits_) {
      state->room.NotifyAll();
    }
  }

  ResumableActor& owner_;
  const ActorRef target_;
  const Method method_;
  const uint32_t maxInFlight_;
  const size_t maxQueued_;
  const Merge merge_;
  const Logger& logger_;
  const std::string what_;
  const size_t maxQueuedUnits_;
  std::shared_ptr<State> state_;
  std::deque<std::unique_ptr<T>> pending_;
  size_t queuedUnits_ = 0;
  bool stopped_ = false;
};
