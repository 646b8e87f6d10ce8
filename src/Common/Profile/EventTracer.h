// Records what one component does as time-stamped events kept in memory, so
// that a run can be inspected afterwards without a log line per operation.
// Recording must stay cheap on the data path: callers test IsTracing() before
// they build the texts of an event, and with tracing off that test is all it
// costs.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iosfwd>
#include <string>

#include "Common/ThreadAnnotations.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/SpinLock.h"

namespace event_tracer_detail {

// An argument of Trace as its element: a 64-bit integer as UInt64 and a 32-bit
// one as UInt32 (the bits are kept, so a negative number reads back as a large
// unsigned one), a text as String. A NUL-terminated text keeps its NUL as
// content, as every element made from one does; a std::string does not.
template <std::integral T>
requires(sizeof(T) == 8 && !std::same_as<T, bool>) TupleElement ToElement(T value)
noexcept { return TupleElement(static_cast<uint64_t>(value)); }
template <std::integral T>
requires(sizeof(T) == 4 && !std::same_as<T, bool>) TupleElement ToElement(T value)
noexcept { return TupleElement(static_cast<uint32_t>(value)); }
inline TupleElement ToElement(const std::string& text) noexcept { return TupleElement(text); }
inline TupleElement ToElement(const char* text) noexcept { return TupleElement(text); }
inline TupleElement ToElement(const TupleElement& element) noexcept { return element; }

}  // namespace event_tracer_detail

/// One named tracer. It keeps at most a maximum number of recent events (the
/// oldest are dropped beyond it) and records only while it is both enabled
/// (the manager's switch) and started. Created and owned by
/// EventTracerManager and never destroyed before process exit, so components
/// keep a reference for their whole life. Every operation may be called from
/// any thread.
class EventTracer {
 public:
  EventTracer(std::string name, bool enabled, uint64_t maxEvents);

  EventTracer(const EventTracer&) = delete;
  EventTracer& operator=(const EventTracer&) = delete;

  /// Records one event: the wall-clock time in microseconds (UInt64), then one
  /// element per argument in order, in the fixed-size form. Nothing happens
  /// unless the tracer is enabled and started. Throws only when memory runs
  /// out.
  template <typename... Args>
  void Trace(const Args&... args) {
    SpinLockGuard lock(lock_);
    if (!enabled_.load(std::memory_order_relaxed) || !started_.load(std::memory_order_relaxed)) {
      return;
    }
    // The time is read under the lock so the events of one tracer are in
    // time order unless the wall clock steps back.
    RecordLocked({TupleElement(GetSystemTimeUs()), event_tracer_detail::ToElement(args)...});
  }

  /// Enabled and started, read without the lock: a test before an event is
  /// built, which may miss a switch made at the same moment.
  bool IsTracing() const noexcept {
    return enabled_.load(std::memory_order_relaxed) && started_.load(std::memory_order_relaxed);
  }

  void Enable();
  /// Stops recording; the recorded events and the started flag stay.
  void Disable();
  void Start();
  /// Drops every recorded event.
  void Clear();
  /// Sets the maximum and drops the oldest events beyond it.
  void SetMaxEvents(uint64_t maxEvents);
  std::string GetName() const { return name_; }

  /// Writes this tracer's block of the dump file and removes the written
  /// events from the tracer: "\n", the name, " event tracer\n{\n", one line
  /// per event (its UTC time text, " (UTC) ", the event tuple's text), "}\n".
  /// Recording goes on meanwhile into the emptied tracer. Throws
  /// std::system_error when the dump mutex fails.
  void Dump(std::ostream& out);

 private:
  // Builds the event in one allocation and queues it. Caller holds lock_.
  void RecordLocked(std::initializer_list<TupleElement> elements) REQUIRES(lock_);

  // Set at creation, then read-only.
  const std::string name_;

  // Written under lock_; read without it by IsTracing.
  std::atomic<bool> enabled_;
  std::atomic<bool> started_{false};

  SpinLock lock_;
  uint64_t maxEvents_ GUARDED_BY(lock_);
  std::deque<Tuple> events_ GUARDED_BY(lock_);  // oldest first

  // Serialises the writing of this tracer's events; the slow writing happens
  // under it, never under the spin lock.
  ThreadMutex dumpMutex_;
};
