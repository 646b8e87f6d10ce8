#include "Actors/Throttler.h"

#include <algorithm>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/GuardedExecution.h"

namespace {

constexpr int64_t kIdleTickUs = 5'000'000;

}  // namespace

ThrottlerOperationObserver::~ThrottlerOperationObserver() = default;

Throttler::Throttler(ResumableActor* owner, const Limits& limits)
    : owner(owner),
      maxInFlight(limits.maxInFlight),
      rate(limits.rate),
      burst(limits.burst),
      // With no credit at all no queue could ever be picked while all four
      // hold calls, and the pick would spin for ever.
      credits(std::max<uint8_t>(limits.credits, 1)),
      // The constructor cannot reach an override of Now; a subclass with its
      // own clock sees its first Refill measured from this moment.
      lastRefill(Throttler::Now()),
      budget(0),
      lastActivity(lastRefill) {
  budget = Ceiling();
  for (Queue& queue : queues) {
    queue.creditsLeft = credits;
  }
}

Throttler::~Throttler() = default;

std::chrono::nanoseconds Throttler::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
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
  const uint64_t sum = burst + rate;
  return sum < burst ? UINT64_MAX : sum;
}

void Throttler::RegisterCompletion(FutureMessage& future, FutureMessage::CompleteCallback callback) {
  future.Then([self = shared_from_this(), callback = std::move(callback)](FutureMessage* done) {
    if (callback) {
      ExecuteSafe([&] { callback(done); });
    }
    self->OnCallFinished(done);
  });
}

void Throttler::Schedule(const ExecParams& params, ActorRef target,
                         std::unique_ptr<Message> message) {
  // A newcomer that fits leaves before older waiting calls: waiting calls
  // are looked at only when a call finishes or the budget grows.
  if (stats.inFlight < maxInFlight && budget >= params.size) {
    Send(target, std::move(message));
    ++stats.inFlight;
    ++stats.started;
    budget -= params.size;
    return;
  }
  queues[QueueOf(params.priority)].entries.push_back(
      Entry{std::move(target), std::move(message), params, Now()});
}

void Throttler::Send(const ActorRef& target, std::unique_ptr<Message> message) {
  if (observer) {
    observer->OnStarted(message.get());
  }
  target->Tell(std::move(message), nullptr);
}

int Throttler::PickQueue() {
  if (stats.inFlight >= maxInFlight) {
    return -1;
  }
  // A queue takes `credits` turns before the next lower one is offered one;
  // its credits are refilled when the scan passes it without credit.
  int emptySeen = 0;
  do {
    for (int index = 0; index < kQueueCount; ++index) {
      Queue& queue = queues[index];
      if (queue.entries.empty()) {
        ++emptySeen;
        continue;
      }
      if (queue.creditsLeft > 0) {
        if (budget < queue.entries.front().params.size) {
          return -1;  // the head waits for budget, and everything behind it
        }
        --queue.creditsLeft;
        return index;
      }
      queue.creditsLeft = credits;
    }
  } while (emptySeen <= 3);
  return -1;
}

bool Throttler::IsExpired(const Entry& entry) {
  if (entry.params.timeout == 0) {
    return false;
  }
  const int64_t waitUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Now() - entry.queuedAt).count();
  const __int128 allowedUs = static_cast<__int128>(entry.params.timeout) * 1000;
  if (allowedUs <= waitUs) {
    ++stats.expired;
    stats.expiredWaitUs += static_cast<uint64_t>(waitUs);
    return true;
  }
  ++stats.started;
  stats.startedWaitUs += static_cast<uint64_t>(waitUs);
  return false;
}

bool Throttler::TryTellNext() {
  const int index = PickQueue();
  if (index < 0) {
    return false;
  }
  std::list<Entry>& entries = queues[index].entries;
  if (IsExpired(entries.front())) {
    CompleteQueued(ORVIK_MAKE_EXCEPTION_PTR(RequestDroppedException("Throttler timeout")), index,
                   entries.begin());
    return true;
  }
  Entry entry = std::move(entries.front());
  entries.pop_front();
  Send(entry.target, std::move(entry.message));
  ++stats.inFlight;
  budget -= entry.params.size;
  return true;
}

bool Throttler::TellAll() {
  while (TryTellNext()) {
  }
  return HasQueued();
}

bool Throttler::HasQueued() const {
  return std::any_of(queues.begin(), queues.end(),
                     [](const Queue& queue) { return !queue.entries.empty(); });
}

void Throttler::CompleteQueued(const std::exception_ptr& exception, int queue,
                               std::list<Entry>::iterator entry) {
  // The failed call finishes like any other, through OnCallFinished when its
  // promise reaches the owner, which subtracts this again.
  ++stats.inFlight;
  if (auto* query = dynamic_cast<QueryBase*>(entry->message.get())) {
    query->Fail(exception);
  }
  queues[queue].entries.erase(entry);
}

void Throttler::FailQueued(const std::exception_ptr& exception, int queue) {
  std::list<Entry>& entries = queues[queue].entries;
  while (!entries.empty()) {
    CompleteQueued(exception, queue, entries.begin());
  }
}

bool Throttler::CancelQueued(const FutureMessage* future, const std::exception_ptr& exception,
                             int queue) {
  std::list<Entry>& entries = queues[queue].entries;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    const auto* query = dynamic_cast<const QueryMessage*>(entry->message.get());
    if (query != nullptr && query->GetPromise() != nullptr &&
        query->GetPromise()->GetFuture().get() == future) {
      CompleteQueued(exception, queue, entry);
      return true;
    }
  }
  return false;
}

void Throttler::Stop() {
  stopped = true;
  FailAll(ActorStoppedException());
}

void Throttler::OnCallFinished(FutureMessage* future) {
  --stats.inFlight;
  if (observer) {
    observer->OnFinished(future);
  }
  TellAll();
}

void Throttler::SetMaxInFlight(uint32_t value) {
  maxInFlight = value;
  TellAll();
}

void Throttler::SetRate(uint64_t value) {
  if (value == rate) {
    return;
  }
  rate = value;
  budget = Ceiling();
}

void Throttler::SetObserver(std::shared_ptr<ThrottlerOperationObserver> value) {
  observer = std::move(value);
}

bool Throttler::Refill() {
  const std::chrono::nanoseconds now = Now();
  const std::chrono::nanoseconds previous = lastRefill;
  lastRefill = now;
  const uint64_t ceiling = Ceiling();
  if (budget < ceiling) {
    const int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count();
    if (elapsedUs > 0) {
      // 128 bits: a second of an unlimited rate already fills 64.
      const unsigned __int128 earned =
          static_cast<unsigned __int128>(elapsedUs) * rate / 1'000'000u;
      const unsigned __int128 total = budget + earned;
      budget = total > ceiling ? ceiling : static_cast<uint64_t>(total);
    }
    TellAll();
    lastActivity = now;
    return true;
  }
  if (TellAll()) {
    lastActivity = now;
    return true;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(now - lastActivity).count() <
         kIdleTickUs;
}

Throttler::Stats Throttler::GetStats() const {
  Stats copy = stats;
  uint64_t waiting = 0;
  for (const Queue& queue : queues) {
    waiting += queue.entries.size();
  }
  copy.queued = boost::numeric_cast<uint32_t>(waiting);
  return copy;
}
