/*
 * Keeps a bounded queue of event tuples under a spin lock: recording appends at the back and drops
 * from the front, while clearing and dumping swap the whole queue out, so that freeing and
 * formatting run with the lock released. The enabled and started flags gate recording, and
 * changing them leaves the queue alone.
 */
#include "Common/Profile/EventTracer.h"

#include <ostream>
#include <utility>

#include "Common/Time/Utils/LocalTime.h"

EventTracer::EventTracer(std::string name, bool enabled, uint64_t maxEvents)
    : name_(std::move(name)), enabled_(enabled), maxEvents_(maxEvents) {}

void EventTracer::RecordLocked(std::initializer_list<TupleElement> elements) {
  events_.push_back(BuildTuple(elements));
  // One pop is enough, because SetMaxEvents has already cut the queue to any lower maximum. With a
  // maximum of 0 the event just added goes again.
  if (events_.size() > maxEvents_) {
    events_.pop_front();
  }
}

void EventTracer::Enable() {
  SpinLockGuard lock(lock_);
  enabled_.store(true, std::memory_order_relaxed);
}

void EventTracer::Disable() {
  SpinLockGuard lock(lock_);
  enabled_.store(false, std::memory_order_relaxed);
}

void EventTracer::Start() {
  SpinLockGuard lock(lock_);
  started_.store(true, std::memory_order_relaxed);
}

void EventTracer::Clear() {
  std::deque<Tuple> dropped;
  {
    SpinLockGuard lock(lock_);
    dropped.swap(events_);
  }
  // The events are freed here, outside the spin lock.
}

void EventTracer::SetMaxEvents(uint64_t maxEvents) {
  SpinLockGuard lock(lock_);
  maxEvents_ = maxEvents;
  while (events_.size() > maxEvents_) {
    events_.pop_front();
  }
}

void EventTracer::Dump(std::ostream& out) {
  out << "\n"
      << name_ << " event tracer\n"
      << "{\n";
  std::deque<Tuple> taken;
  {
    SpinLockGuard lock(lock_);
    taken.swap(events_);
  }
  ThreadMutexLock dumpLock(dumpMutex_);
  for (const Tuple& event : taken) {
    out << FormatTimeUs(event.Get(0).GetUInt64(), TimeZoneMode::Utc) << " (UTC) " << event.ToString() << "\n";
  }
  out << "}\n";
}
