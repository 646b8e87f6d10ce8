// Builds the log store of a linked kelsum from the kelsum's settings, the
// way the client brings it up: after the object-store stages, before the
// data cache.
#pragma once

#include <cstdint>

#include "Actors/ActorRef.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/KelsumVersion.h"

class ActorSystem;

namespace BlockStore {

/// The actors the log store talks to.
struct LogStoreLinks {
  /// The object-store scheduler; empty when the client runs none.
  ActorRef scheduler;
  /// The object store (the stage the scheduler would sit on).
  ActorRef objectStore;
  /// The client's metadata-store actor.
  ActorRef metaStore;
  /// The configuration manager.
  ActorRef configManager;
};

/// Reads "KelsumConfig.bucketName", "KelsumConfig.objectPrefix" (empty when
/// absent) and "FsMigration.InitialFSVersion" (0 when absent) from the
/// configuration manager, logs the bucket, and creates the actor "LogStore"
/// over the scheduler, else the object store. A kelsum migrated from format
/// 7 heals the objects of the older layout it meets. `snapshotId` is
/// ExtendedObjectId::kNoSnapshot for the live kelsum. From any thread
/// outside the actor the settings are read from (a resumable call awaits
/// them). The manager's failures and an actor already named "LogStore" pass
/// to the caller.
ActorRef CreateLogStore(ActorSystem& system, const LogStoreLinks& links, NodeId nodeId, KelsumVersion kelsumVersion,
                        uint32_t snapshotId);

}  // namespace BlockStore
