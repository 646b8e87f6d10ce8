// The snapshots actor as a client in snapshot mode hosts it, for its tests:
// a started SnapshotsFileSystemActor "AllSnapshotsFileSystem" in the actor
// system of one client of a FileSystemActorChain, over that client's real
// metadata store (synchronised with the hub for tests), configuration
// manager, data cache and object store, with a file-store builder that makes
// the client's file store for one snapshot over the same block path. The
// hub's "SnapshotService" is reached through a real snapshot proxy. Calls
// come from the test's thread and block until the actor answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Interface/FileSystem.h"
#include "MetaStore/Interface/SnapshotRecords.h"

class HostOS;

namespace chain_test {
class ChainPeers;
}  // namespace chain_test
namespace fs_test {
class FsClient;
}  // namespace fs_test

namespace snapshots_test {

using Path = boost::filesystem::path;

/// The mount settings the actor requires, with the Linux mount point.
Config::SettingList MountSettings();

class SnapshotsView {
 public:
  /// Builds and starts the actor in `client`'s system; `host` may be null.
  /// `keyStore` and `synchronizer`, when given, stand for the client's
  /// metadata store as the actor's key store and synchroniser (the
  /// synchroniser is the key store when only that is given).
  SnapshotsView(fs_test::FsClient& client, std::shared_ptr<HostOS> host,
                const Config::SettingList& settings = MountSettings(), const ActorRef& keyStore = nullptr,
                const ActorRef& synchronizer = nullptr);
  /// Stops the actor (and with it its children).
  ~SnapshotsView();
  SnapshotsView(const SnapshotsView&) = delete;
  SnapshotsView& operator=(const SnapshotsView&) = delete;

  ActorRef Actor() const;
  fs_test::FsClient& Client();
  /// The snapshot ids the actor had its file-store builder called for, in
  /// call order.
  std::vector<uint32_t> BuiltFileStores() const;

  std::vector<FsEntry> ReadDir(const Path& path);
  /// The names of ReadDir, in the order the actor gave them.
  std::vector<std::string> Names(const Path& path);
  /// Opens the file for reading, reads it whole and closes it.
  std::string ReadFile(const Path& path);
  /// A call that comes back after every message told to the actor before it.
  void Probe();
  /// The client takes the hub's changes (snapshot records among them), then
  /// the actor has handled what that told it.
  void SyncAndProbe();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The hub's snapshot service through the snapshot proxy of the tests, made
/// in the peers' hub-client system; stopped before the peers.
class HubSnapshots {
 public:
  explicit HubSnapshots(chain_test::ChainPeers& peers);
  ~HubSnapshots();
  HubSnapshots(const HubSnapshots&) = delete;
  HubSnapshots& operator=(const HubSnapshots&) = delete;

  /// The new snapshot's record.
  SnapshotInfo Create(const std::string& name);
  void Delete(uint32_t id);
  SnapshotList List();

 private:
  chain_test::ChainPeers& peers_;
  ActorRef proxy_;
};

}  // namespace snapshots_test
