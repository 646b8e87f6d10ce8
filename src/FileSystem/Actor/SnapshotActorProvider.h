// The file-system actor that serves one snapshot, for actors that show
// several snapshots of a kelsum at once.
#pragma once

#include <cstdint>

#include "Actors/ActorRef.h"

class SnapshotActorProvider {
 public:
  virtual ~SnapshotActorProvider() = default;
  /// The actor that serves the snapshot `snapshotId`.
  virtual ActorRef GetFSActor(uint32_t snapshotId) = 0;
};
