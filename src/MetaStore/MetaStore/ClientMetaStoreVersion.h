// The value-version stage of a client's metadata store, a partial copy of
// the hub's: it never starts below the time the hub holds for this node,
// stores no deletion records that come from the hub, and keeps the mTime of
// received values only where it is this node's own and current.
#pragma once

#include "MetaStore/MetaStore/MetaStoreVersion.h"

/// Needs a MetaStoreSynchronizerTime below it (the client synchroniser):
/// Open, and commits of sets that come from the hub, throw
/// InternalErrorException without one. Threading as the base stage; the
/// synchroniser is asked directly, on the same actor.
class ClientMetaStoreVersion final : public MetaStoreVersion {
 public:
  ClientMetaStoreVersion(const Logger& parent, NodeId nodeId);

  void ConnectStages() override;
  /// The stored time, raised to the hub's time of this node when that is
  /// later.
  void LoadOurTime() override;
  /// The base pass for Local and ConflictResolution sets, the hub pass
  /// (ProcessRemoteUpdates) for every other.
  void CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates) override;
  /// In a RemoteTime set, a versioned deletion record becomes a plain delete
  /// when the store holds the key and is dropped when it does not. Every
  /// other entry loses its mTime unless that is this node's and not older
  /// than the hub's time of this node.
  void ProcessRemoteUpdates(MetaStoreUpdates& updates);

 private:
  MetaStoreSynchronizerTime& RequireSynchronizerTime() const;

  MetaStoreSynchronizerTime* synchronizerTime_ = nullptr;
};
