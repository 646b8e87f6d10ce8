// A client of a FileSystemActorChain's kelsum whose "FileSystem" actor the
// test builds itself (the read-only or the snapshot-mode actor): its own
// chain (metadata store at the hub, file store, data cache, the S3 server's
// bucket) from the same peers, and a context filled as the kelsum client
// fills it, with the snapshot and access modes the test names. Also reaches
// the hub's "SnapshotService" of that kelsum through a real snapshot proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Actors/ActorRef.h"
#include "Common/BasicTypes/Version.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "MetaStore/Interface/SnapshotManager.h"

class Actor;
class ActorSystem;

namespace chain_test {
class ChainPeers;
class FileStoreChain;
}  // namespace chain_test

namespace fs_test {

class FileSystemActorChain;

/// Makes the actor from what the kelsum client hands the builder (the
/// file-store builder makes a file store over the client's own stages for
/// one snapshot); runs inside a resumable actor's call, as the client's own
/// builder does.
using FsActorBuilder = std::function<Actor*(const FileSystemContext& context, const FileStoreBuilder& fileStores,
                                            const FileSystemParams& params, const ShareAccessList&)>;

struct BuiltFsClientOptions {
  NodeId node = 0;
  uint8_t snapshotMode = 0;
  uint32_t snapshotId = 0xFFFFFFFF;
  FileSystemAccessMode accessMode = FileSystemAccessMode::ReadWrite;
  /// May be null.
  std::shared_ptr<HostOS> hostOS;
};

class BuiltFsClient {
 public:
  /// Builds the chain, takes the hub's changes and starts the actor: a
  /// failed start shows in StartFailure, not here.
  BuiltFsClient(FileSystemActorChain& kelsum, const BuiltFsClientOptions& options, FsActorBuilder builder);
  ~BuiltFsClient();
  BuiltFsClient(const BuiltFsClient&) = delete;
  BuiltFsClient& operator=(const BuiltFsClient&) = delete;

  /// "FileSystem".
  ActorRef Actor() const;
  /// The object the builder returned; for direct calls that are no
  /// messages (the key-store facet). Owned by the actor system.
  ::Actor* Object() const;
  chain_test::FileStoreChain& Chain();
  /// Takes the hub's changes and applies their invalidations.
  void TakeHubChanges();
  /// The start's failure text, empty when it started: a call that comes
  /// back after the start.
  std::string StartFailure();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The hub's "SnapshotService" of the peers' kelsum through a snapshot
/// proxy made in the actor system that reaches the hub; every call blocks.
class HubSnapshots {
 public:
  explicit HubSnapshots(chain_test::ChainPeers& peers);
  ~HubSnapshots();
  HubSnapshots(const HubSnapshots&) = delete;
  HubSnapshots& operator=(const HubSnapshots&) = delete;

  /// The id of the new snapshot.
  uint32_t Create(const std::string& label);
  void Delete(uint32_t id);

 private:
  ActorRef proxy_;
  ActorSystem* system_ = nullptr;
};

}  // namespace fs_test
