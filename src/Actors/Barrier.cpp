#include "Actors/Barrier.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Actors/ActorEvent.h"

Barrier::Barrier(ResumableActor* owner) : owner(owner) {}

Barrier::~Barrier() = default;

uint64_t Barrier::Enter() {
  ++last;
  open.push_back(last);
  return last;
}

void Barrier::Release(uint64_t ticket) {
  const auto position = std::lower_bound(open.begin(), open.end(), ticket);
  if (position == open.end() || *position != ticket) {
    return;  // released already, or forgotten by Fail
  }
  if (position == open.begin()) {
    const auto next = std::next(position);
    const uint64_t limit = next != open.end() ? *next : std::numeric_limits<uint64_t>::max();
    // Everyone who waited only for tickets below the next open one may go.
    while (!waiters.empty() && waiters.front().mark < limit) {
      Waiter waiter = std::move(waiters.front());
      waiters.pop_front();
      waiter.event->Set();
    }
  }
  open.erase(position);
}

void Barrier::Await() {
  if (open.empty()) {
    return;
  }
  const uint64_t mark = last;
  ActorEvent* event = nullptr;
  if (!waiters.empty() && waiters.back().mark == mark) {
    event = waiters.back().event.get();
  } else {
    waiters.push_back({mark, std::make_unique<ActorEvent>(owner, false)});
    event = waiters.back().event.get();
  }
  // The event is destroyed once it is set; its Await does not touch it after
  // parking.
  event->Await();
}

void Barrier::Fail(const std::exception_ptr& error) {
  while (!waiters.empty()) {
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter.event->Fail(error);
  }
  open.clear();
}
