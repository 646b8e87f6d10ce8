/*
 * Keeps one tracer per name in a sorted map and applies the switch and the event maximum to all of
 * them. Both settings are held here as well as in each tracer, so that a tracer created later
 * begins with the current values. Clearing and dumping work on pointers taken under the spin lock
 * and used after its release, which is sound because no entry ever leaves the map. A dump needs
 * the switch on, and a tracer has events to give only if it was started too.
 */
#include "Common/Profile/EventTracerManager.h"

#include <mutex>
#include <ostream>

#include <Poco/Path.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/CloseOnExecFiles.h"

namespace {

const Logger& RootLogger() { return LoggingSystem::Instance(); }

}  // namespace

EventTracerManager& EventTracerManager::Instance() {
  static EventTracerManager instance;
  return instance;
}

EventTracer& EventTracerManager::GetTracer(const std::string& name) {
  SpinLockGuard lock(lock_);
  auto it = tracers_.find(name);
  if (it == tracers_.end()) {
    // The switch is read under the lock that Enable and Disable hold while they change it and walk
    // the map, so a new tracer either takes the new value here or is reached by that walk.
    it = tracers_
             .emplace(name, std::make_unique<EventTracer>(name, enabled_.load(std::memory_order_relaxed),
                                                          maxEventsPerTracer_.load(std::memory_order_relaxed)))
             .first;
  }
  return *it->second;
}

EventTracer* EventTracerManager::FindTracer(const std::string& name) {
  SpinLockGuard lock(lock_);
  const auto it = tracers_.find(name);
  return it == tracers_.end() ? nullptr : it->second.get();
}

// Log lines are written after the spin lock is released: a holder must not
// block, and a log sink may.
void EventTracerManager::Enable() {
  {
    SpinLockGuard lock(lock_);
    if (enabled_.load(std::memory_order_relaxed)) {
      return;
    }
    enabled_.store(true, std::memory_order_relaxed);
    for (auto& [name, tracer] : tracers_) {
      tracer->Enable();
    }
  }
  ORVIK_LOG_WARNING(RootLogger(), "Event tracing enabled.");
}

void EventTracerManager::Disable() {
  {
    SpinLockGuard lock(lock_);
    if (!enabled_.load(std::memory_order_relaxed)) {
      return;
    }
    enabled_.store(false, std::memory_order_relaxed);
    for (auto& [name, tracer] : tracers_) {
      tracer->Disable();
    }
  }
  ORVIK_LOG_NOTICE(RootLogger(), "Event tracing disabled.");
}

void EventTracerManager::ClearAll() {
  // Freeing the events takes a while: it happens outside the spin lock, as
  // tracers live until process exit.
  for (EventTracer* tracer : Snapshot()) {
    tracer->Clear();
  }
  ORVIK_LOG_NOTICE(RootLogger(), "All channels cleared.");
}

void EventTracerManager::StartTracer(const std::string& name) {
  EventTracer* tracer = FindTracer(name);
  if (tracer == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Tracer " + name + " does not exist"));
  }
  // Starting does not depend on the switch: a tracer started while tracing is off begins to record
  // once Enable runs.
  tracer->Start();
  ORVIK_LOG_WARNING(RootLogger(), "Tracer " << name << " started.");
}

void EventTracerManager::StartAllTracers() {
  // Reaches only the tracers that exist now; one created later stays unstarted until a further
  // start call.
  SpinLockGuard lock(lock_);
  for (auto& [name, tracer] : tracers_) {
    tracer->Start();
  }
}

void EventTracerManager::SetMaxEventsPerTracer(uint64_t maxEvents) {
  // Stored before the lock is taken: a tracer created in between already has the new maximum, and
  // one created earlier is in the map when the loop runs.
  maxEventsPerTracer_.store(maxEvents, std::memory_order_relaxed);
  {
    SpinLockGuard lock(lock_);
    for (auto& [name, tracer] : tracers_) {
      tracer->SetMaxEvents(maxEvents);
    }
  }
  ORVIK_LOG_WARNING(RootLogger(), "Max events per tracer set to " << maxEvents);
}

TracerStatus EventTracerManager::GetStatus() {
  TracerStatus status{
      enabled_.load(std::memory_order_relaxed), maxEventsPerTracer_.load(std::memory_order_relaxed), {}};
  SpinLockGuard lock(lock_);
  status.tracers.reserve(tracers_.size());
  for (auto& [name, tracer] : tracers_) {
    status.tracers.emplace_back(*tracer);
  }
  return status;
}

void EventTracerManager::WriteAll(std::ostream& out) {
  for (EventTracer* tracer : Snapshot()) {
    tracer->Dump(out);
  }
}

std::vector<EventTracer*> EventTracerManager::Snapshot() {
  std::vector<EventTracer*> tracers;
  SpinLockGuard lock(lock_);
  tracers.reserve(tracers_.size());
  for (auto& [name, tracer] : tracers_) {
    tracers.push_back(tracer.get());
  }
  return tracers;
}

void EventTracerManager::DumpTraceEvents(const std::string& tracers, const std::string& path) {
  EventTracerManager& manager = Instance();
  // Tested before the file is opened, so a refused call does not truncate an earlier dump at the
  // same path.
  if (!manager.IsEnabled()) {
    ORVIK_THROW(InvalidStateException("Tracing is not currently enabled."));
  }
  const std::string filePath = path.empty() ? Poco::Path(Poco::Path::current(), "trace.etl").toString() : path;

  const std::unique_ptr<std::ostream> opened = CreateFileCloseOnExec(filePath);
  // Checked before any tracer is dumped, so the events stay in their tracers
  // when the file cannot be created.
  if (!opened) {
    ORVIK_THROW(IoException("Could not create file: " + filePath));
  }
  std::ostream& file = *opened;

  if (tracers.empty() || tracers == "all") {
    manager.WriteAll(file);
  } else {
    // A final "," adds no name; names are not trimmed.
    std::string::size_type start = 0;
    while (start < tracers.size()) {
      // For "a,,b" the passes look up "a", the empty name and "b", with start going 0, 2, 3 and
      // then 4, which ends the loop. A name listed twice gets two blocks, the second holding only
      // events recorded since the first.
      const auto comma = tracers.find(',', start);
      const auto end = comma == std::string::npos ? tracers.size() : comma;
      if (EventTracer* tracer = manager.FindTracer(tracers.substr(start, end - start))) {
        tracer->Dump(file);
      }
      start = comma == std::string::npos ? tracers.size() : comma + 1;
    }
  }
  // What is still buffered goes out now, so that a full disk shows here.
  file.flush();
  // The dumped events have left their tracers by now, so a new dump after this error writes only
  // what was recorded since.
  if (file.fail()) {
    ORVIK_THROW(IoException("Could not write file: " + filePath));
  }
  ORVIK_LOG_NOTICE(RootLogger(), "Events dumped to " << filePath);
}
