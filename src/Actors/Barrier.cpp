#include "Actors/Barrier.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Actors/ActorEvent.h"

Barrier::Barrier(ResumableActor* owner) : owner_(owner) {}

Barrier::~Barrier() = default;

uint64_t Barrier::Enter() {
  ++last_;
  open_.push_back(last_);
  return last_;
}

void Barrier::Release(uint64_t ticket) {
  const auto position = std::lower_bound(open_.begin(), open_.end(), ticket);
  if (position == open_.end() || *position != ticket) {
    return;  // released already, or forgotten by Fail
  }
  if (position == open_.begin()) {
    const auto next = std::next(position);
    const uint64_t limit = next != open_.end() ? *next : std::numeric_limits<uint64_t>::max();
    // Everyone who waited only for tickets below the next open one may go.
    while (!waiters_.empty() && waiters_.front().mark < limit) {
      Waiter waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter.event->Set();
    }
  }
  open_.erase(position);
}

void Barrier::Await() {
  if (open_.empty()) {
    return;
  }
  const uint64_t mark = last_;
  ActorEvent* event = nullptr;
  if (!waiters_.empty() && waiters_.back().mark == mark) {
    event = waiters_.back().event.get();
  } else {
    waiters_.push_back({mark, std::make_unique<ActorEvent>(owner_, false)});
    event = waiters_.back().event.get();
  }
  // The event is destroyed once it is set; its Await does not touch it after
  // parking.
  event->Await();
}

void Barrier::Fail(const std::exception_ptr& error) {
  while (!waiters_.empty()) {
    Waiter waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter.event->Fail(error);
  }
  open_.clear();
}
