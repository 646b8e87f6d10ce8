// The hub's collection of the objects that clients' GC markers name: the
// log stores of the kelsum's clients record a marker in the metadata store
// for every pointer a write, truncation or deletion makes unreachable, and
// the hub reclaims what is no longer reachable from any live or snapshot
// root, removes the objects from the bucket and then the markers whose
// objects are gone. Runs inside the hub's metadata-store service, whose
// store it reads between the service's other requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Actors/Fwd.h"

class MetaStore;

namespace TestHub {

/// Where the kelsum's objects live, and how often they are collected.
struct LayoutGCOptions {
  /// Serves ObjectStore over the bucket; null: no collection at all.
  ActorRef objectStore;
  std::string bucket;
  std::string objectPrefix;
  /// Between two scheduled passes, from the service's start; 0: a pass
  /// runs only when asked for.
  uint64_t periodMs = 0;
};

/// What one pass did.
struct LayoutGCResult {
  /// Markers in the store when the pass began.
  uint64_t markers = 0;
  /// Markers examined (those seen by an earlier pass).
  uint64_t examined = 0;
  uint64_t objectsDeleted = 0;
  uint64_t markersDeleted = 0;
};

class LayoutGCControl {
 public:
  virtual ~LayoutGCControl() = default;
  /// One pass now, waited for.
  virtual LayoutGCResult CollectLayouts() = 0;
  /// One pass of the schedule; the next one is scheduled first.
  virtual void RunScheduledLayoutGC() = 0;
};

/// One collector per kelsum, owned by its metadata-store service and called
/// in that resumable actor's turns only; every object-store call parks the
/// turn, so the service answers requests meanwhile. A marker is examined
/// only from the pass after the one that first found it: a client that
/// still reads through the layout it replaced has one period to finish.
/// The kelsum's format must be V4 or later (the kelsum context's version);
/// for older ones a pass does nothing.
class HubLayoutCollector {
 public:
  /// The store is the service's and outlives the collector.
  HubLayoutCollector(MetaStore& store, LayoutGCOptions options);
  ~HubLayoutCollector();
  HubLayoutCollector(const HubLayoutCollector&) = delete;
  HubLayoutCollector& operator=(const HubLayoutCollector&) = delete;

  LayoutGCResult Collect();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace TestHub
