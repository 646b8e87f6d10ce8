#include "Actors/Throttler.h"

#include <algorithm>
#include <iterator>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/GuardedExecution.h"

namespace {

constexpr int64_t kIdleTickUs = 5'000'000;

}  // namespace

ThrottlerOperationObserver::~ThrottlerOperationObserver() = default;

Throttler::Throttler(ResumableActor* owner, const Limits& limits, Clock clock)
    : owner_(owner),
      clock_(std::move(clock)),
      maxInFlight_(limits.maxInFlight),
      rate_(limits.rate),
      burst_(limits.burst),
      // With no credit at all no queue could ever be picked while all four
      // hold calls, and the pick would spin for ever.
      credits_(std::max<uint8_t>(limits.credits, 1)),
      lastRefill_(Now()),
      budget_(0),
      lastActivity_(lastRefill_) {
  budget_ = Ceiling();
  for (Queue& queue : queues_) {
    queue.creditsLeft = credits_;
  }
}

Throttler::~Throttler() = default;

std::chrono::nanoseconds Throttler::Now() {
  if (clock_) {
    return clock_();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

int Throttler::QueueOf(MessagePriority priority) {
  switch (static_cast<uint8_t>(priority)) {
    case 10:
      return 0;
    case 5:
      return 1;
    case 0:
      return 2;
    default:
      return 3;
  }
}

uint64_t Throttler::Ceiling() const {
  const uint64_t sum = burst_ + rate_;
  return sum < burst_ ? UINT64_MAX : sum;
}

void Throttler::RegisterCompletion(FutureMessage& future, FutureMessage::CompleteCallback callback) {
  future.Then([self = shared_from_this(), callback = std::move(callback)](FutureMessage* done) {
    if (callback) {
      ExecuteSafe([&] { callback(done); });
    }
    self->OnCallFinished(done);
  });
}

void Throttler::Schedule(const ExecParams& params, ActorRef target, std::unique_ptr<Message> message) {
  if (params.size > Ceiling()) {
    // Waiting would hold it, and every call behind it, at the head of its
    // queue for ever.
    FailCall(*message, Oversized());
    return;
  }
  // A newcomer that fits leaves before older waiting calls: waiting calls
  // are looked at only when a call finishes or the budget grows.
  if (stats_.inFlight < maxInFlight_ && budget_ >= params.size) {
    Send(target, std::move(message));
    ++stats_.inFlight;
    ++stats_.started;
    budget_ -= params.size;
    return;
  }
  queues_[QueueOf(params.priority)].entries.push_back(Entry{std::move(target), std::move(message), params, Now()});
}

void Throttler::Send(const ActorRef& target, std::unique_ptr<Message> message) {
  if (observer_) {
    observer_->OnStarted(message.get());
  }
  target->Tell(std::move(message), nullptr);
}

int Throttler::PickQueue() {
  if (stats_.inFlight >= maxInFlight_) {
    return -1;
  }
  // A queue takes `credits` turns before the next lower one is offered one;
  // its credits are refilled when the scan passes it without credit.
  int emptySeen = 0;
  do {
    for (int index = 0; index < kQueueCount; ++index) {
      Queue& queue = queues_[index];
      if (queue.entries.empty()) {
        ++emptySeen;
        continue;
      }
      if (queue.creditsLeft > 0) {
        if (budget_ < queue.entries.front().params.size) {
          return -1;  // the head waits for budget, and everything behind it
        }
        --queue.creditsLeft;
        return index;
      }
      queue.creditsLeft = credits_;
    }
  } while (emptySeen <= 3);
  return -1;
}

std::exception_ptr Throttler::Oversized() {
  return ORVIK_MAKE_EXCEPTION_PTR(
      RequestDroppedException("The call is larger than the throttler's budget can ever hold"));
}

std::exception_ptr Throttler::TimedOut() {
  return ORVIK_MAKE_EXCEPTION_PTR(RequestDroppedException("Throttler timeout"));
}

bool Throttler::HasTimedOut(const Entry& entry, std::chrono::nanoseconds now, int64_t& waitUs) {
  waitUs = std::chrono::duration_cast<std::chrono::microseconds>(now - entry.queuedAt).count();
  return entry.params.timeout != 0 && static_cast<__int128>(entry.params.timeout) * 1000 <= waitUs;
}

bool Throttler::IsExpired(const Entry& entry) {
  if (entry.params.timeout == 0) {
    return false;
  }
  int64_t waitUs = 0;
  if (HasTimedOut(entry, Now(), waitUs)) {
    ++stats_.expired;
    stats_.expiredWaitUs += static_cast<uint64_t>(waitUs);
    return true;
  }
  ++stats_.started;
  stats_.startedWaitUs += static_cast<uint64_t>(waitUs);
  return false;
}

void Throttler::DropHopeless() {
  const std::chrono::nanoseconds now = Now();
  const uint64_t ceiling = Ceiling();
  for (int queue = 0; queue < kQueueCount; ++queue) {
    std::list<Entry>& entries = queues_[queue].entries;
    for (auto entry = entries.begin(); entry != entries.end();) {
      const auto next = std::next(entry);
      int64_t waitUs = 0;
      if (entry->params.size > ceiling) {
        CompleteQueued(Oversized(), queue, entry);
      } else if (HasTimedOut(*entry, now, waitUs)) {
        ++stats_.expired;
        stats_.expiredWaitUs += static_cast<uint64_t>(waitUs);
        CompleteQueued(TimedOut(), queue, entry);
      }
      entry = next;
    }
  }
}

bool Throttler::TryTellNext() {
  const int index = PickQueue();
  if (index < 0) {
    return false;
  }
  std::list<Entry>& entries = queues_[index].entries;
  if (IsExpired(entries.front())) {
    CompleteQueued(TimedOut(), index, entries.begin());
    return true;
  }
  Entry entry = std::move(entries.front());
  entries.pop_front();
  Send(entry.target, std::move(entry.message));
  ++stats_.inFlight;
  budget_ -= entry.params.size;
  return true;
}

bool Throttler::TellAll() {
  while (TryTellNext()) {
  }
  return HasQueued();
}

bool Throttler::HasQueued() const {
  return std::any_of(queues_.begin(), queues_.end(), [](const Queue& queue) { return !queue.entries.empty(); });
}

void Throttler::FailCall(Message& message, const std::exception_ptr& exception) {
  // The failed call finishes like any other, through OnCallFinished when its
  // promise reaches the owner, which subtracts this again.
  ++stats_.inFlight;
  if (QueryBase* query = message.AsQuery()) {
    query->Fail(exception);
  }
}

void Throttler::CompleteQueued(const std::exception_ptr& exception, int queue, std::list<Entry>::iterator entry) {
  if (entry->message != nullptr) {
    FailCall(*entry->message, exception);
  }
  queues_[queue].entries.erase(entry);
}

void Throttler::FailQueued(const std::exception_ptr& exception, int queue) {
  std::list<Entry>& entries = queues_[queue].entries;
  while (!entries.empty()) {
    CompleteQueued(exception, queue, entries.begin());
  }
}

bool Throttler::CancelQueued(const FutureMessage* future, const std::exception_ptr& exception, int queue) {
  std::list<Entry>& entries = queues_[queue].entries;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    const auto* query = dynamic_cast<const QueryMessage*>(entry->message.get());
    if (query != nullptr && query->GetPromise() != nullptr && query->GetPromise()->GetFuture().get() == future) {
      CompleteQueued(exception, queue, entry);
      return true;
    }
  }
  return false;
}

void Throttler::Stop() {
  stopped_ = true;
  FailAll(ActorStoppedException());
}

void Throttler::OnCallFinished(FutureMessage* future) {
  --stats_.inFlight;
  if (observer_) {
    observer_->OnFinished(future);
  }
  TellAll();
}

void Throttler::SetMaxInFlight(uint32_t value) {
  maxInFlight_ = value;
  TellAll();
}

void Throttler::SetRate(uint64_t value) {
  if (value == rate_) {
    return;
  }
  rate_ = value;
  budget_ = Ceiling();
}

void Throttler::SetObserver(std::shared_ptr<ThrottlerOperationObserver> value) { observer_ = std::move(value); }

bool Throttler::Refill() {
  const std::chrono::nanoseconds now = Now();
  const std::chrono::nanoseconds previous = lastRefill_;
  lastRefill_ = now;
  // The head of a queue that waits for budget hides the calls behind it
  // from TellAll: their time-outs are checked here.
  DropHopeless();
  const uint64_t ceiling = Ceiling();
  if (budget_ < ceiling) {
    const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count();
    if (elapsedUs > 0) {
      // 128 bits: a second of an unlimited rate already fills 64.
      const unsigned __int128 earned = static_cast<unsigned __int128>(elapsedUs) * rate_ / 1'000'000u;
      const unsigned __int128 total = budget_ + earned;
      budget_ = total > ceiling ? ceiling : static_cast<uint64_t>(total);
    }
    TellAll();
    lastActivity_ = now;
    return true;
  }
  if (TellAll()) {
    lastActivity_ = now;
    return true;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(now - lastActivity_).count() < kIdleTickUs;
}

Throttler::Stats Throttler::GetStats() const {
  Stats copy = stats_;
  uint64_t waiting = 0;
  for (const Queue& queue : queues_) {
    waiting += queue.entries.size();
  }
  copy.queued = boost::numeric_cast<uint32_t>(waiting);
  return copy;
}
