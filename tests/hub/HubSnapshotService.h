// "SnapshotService": the hub's snapshot service for tests. It creates,
// deletes and lists the snapshots of the kelsum: those of its metadata store,
// whose server snapshot stage does the work, or in the V3 format those of its
// key store. Each request becomes one SnapshotManagerBase call of the actor
// that owns the store (the metadata store or the key store), and the
// answer carries the snapshot list the call returns (extension 102).
#pragma once

#include <memory>

#include "Service/ServiceBase/ServiceBase.h"

namespace TestHub {

/// The list travels in the store's order, the newest snapshot last; each
/// record's version as an 8-byte little-endian count and the serialized
/// versions. A request without a snapshot part, or whose type is unknown,
/// fails as INVALID_ARGUMENT. The store's refusals are answered with the
/// store's plain text: a bad label and "Snapshot does not exist" as
/// INVALID_ARGUMENT; "Snapshots are disabled", "Snapshot is protected" and
/// "Snapshot deletion in progress" as INVALID_STATE. Anything else fails as
/// the service base answers it. The service waits
/// for the store's answer in its own turn, so other requests go on
/// meanwhile.
class SnapshotService : public ServiceBase<CallableActor<>> {
 public:
  /// `manager`: the actor that serves SnapshotManagerBase for the kelsum.
  SnapshotService(KeyStackVersion keyStackVersion, ActorRef manager);

  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

 private:
  ActorRef manager_;
};

}  // namespace TestHub
