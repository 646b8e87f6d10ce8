// The process-wide registry of event tracers and the tracing switch. The
// local REST service switches tracing on, starts tracers, reads the status and
// dumps the events to a file; the daemon dumps every tracer when it stops
// while tracing is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Profile/EventTracer.h"
#include "Common/Utils/SpinLock.h"

/// What EventTracerManager::GetStatus reports.
struct TracerStatus {
  bool enabled;
  uint64_t maxEventsPerTracer;
  /// Every tracer, in name order.
  std::vector<std::reference_wrapper<EventTracer>> tracers;
};

/// Created on first use (thread-safe) and destroyed at process exit with its
/// tracers; tracers are never removed before. Tracing is off and the maximum is
/// 100000 events per tracer at creation. Any thread may call every operation.
/// Lock order: the manager's lock, then a tracer's lock.
class EventTracerManager {
 public:
  static constexpr uint64_t kDefaultMaxEventsPerTracer = 100000;

  static EventTracerManager& Instance();

  EventTracerManager(const EventTracerManager&) = delete;
  EventTracerManager& operator=(const EventTracerManager&) = delete;

  /// The tracer of `name`, created on first request (enabled when the switch
  /// is on, not started, with the current maximum). Components call this once
  /// and keep the reference.
  EventTracer& GetTracer(const std::string& name);
  /// The tracer of `name`, or null when none was created.
  EventTracer* FindTracer(const std::string& name);

  /// The switch, read without the lock.
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
  /// Switches tracing on in every tracer and logs "Event tracing enabled." at
  /// warning level; does nothing when already on.
  void Enable();
  /// Switches tracing off (events and started flags stay) and logs "Event
  /// tracing disabled." at notice level; does nothing when already off.
  void Disable();
  /// Drops the events of every tracer and logs "All channels cleared.".
  void ClearAll();
  /// Starts one tracer and logs "Tracer <name> started.". Throws
  /// InvalidArgumentException "Tracer <name> does not exist" when there is
  /// none of that name.
  void StartTracer(const std::string& name);
  void StartAllTracers();
  /// Sets the maximum for every tracer, present and future, and logs it.
  void SetMaxEventsPerTracer(uint64_t maxEvents);
  TracerStatus GetStatus();
  /// Dumps every tracer that exists at the call, in name order. The writing
  /// happens outside the manager's spin lock.
  void WriteAll(std::ostream& out);

  /// Writes the dump file at `path` ("trace.etl" in the working directory when
  /// empty), truncating it: every tracer when `tracers` is empty or "all",
  /// else the tracers named in the comma-separated list, in its order (names
  /// of no tracer are skipped). The written events leave their tracers.
  /// Throws InvalidStateException "Tracing is not currently enabled." when the
  /// switch is off, and IoException "Could not create file: <path>" or "Could
  /// not write file: <path>" when the file cannot be opened or written (no
  /// events are taken when it cannot be opened).
  static void DumpTraceEvents(const std::string& tracers, const std::string& path);

 private:
  EventTracerManager() = default;
  ~EventTracerManager() = default;

  /// The tracers in name order; they stay valid until process exit.
  std::vector<EventTracer*> Snapshot();

  std::atomic<uint64_t> maxEventsPerTracer_{kDefaultMaxEventsPerTracer};
  // Written under lock_; read without it by IsEnabled.
  std::atomic<bool> enabled_{false};
  SpinLock lock_;
  std::map<std::string, std::unique_ptr<EventTracer>> tracers_ GUARDED_BY(lock_);
};
