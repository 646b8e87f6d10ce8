// The pinned entries of one kelsum: the roots a user pinned (by identity, so
// a pin follows its entry through renames and moves), kept in the local
// setting "PinnedEntries" of each client, listed with their full paths and
// the visible shares below them, and handed to the preload manager, whose
// Pin preloaders keep the data of a pinned tree in the local caches and whose
// Unpin preloaders release it.
//
// Owned by the file-system actor and used on its turns only. Path resolution
// and the calls to other actors suspend the actor's current call while other
// messages run, so every operation that changes the roots holds an actor
// mutex from its start to its end; the queries read without it. The mutex is
// not re-entrant: no locked operation calls another.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/Pinning.h"

class NodeKvHelper;
class PathManagerBase;
class ResumableActor;
enum class PreloadType : uint8_t;

/// Bits of the reasons that keep preloaders from being started.
enum class PinningPauseReason : uint8_t {
  Unmounted = 1,
  Disabled = 2,
  /// A metadata resynchronisation; Unpin preloaders still run.
  Sync = 4,
};

class PinningManager {
 public:
  using Path = boost::filesystem::path;

  /// `configManager` serves ConfigManagerBase; `paths` and `nodeHelper` are
  /// not owned and outlive the manager; `owner` runs every operation;
  /// `metaStore` serves MetaStoreCacheControl. Loads nothing.
  PinningManager(ActorRef configManager, PathManagerBase* paths, const NodeKvHelper* nodeHelper,
                 ResumableActor& owner, ActorRef metaStore);
  virtual ~PinningManager();
  PinningManager(const PinningManager&) = delete;
  PinningManager& operator=(const PinningManager&) = delete;

  /// Attaches the preload manager and loads the stored roots leniently:
  /// unknown roots stay as Inaccessible entries, nothing is written back.
  void SetPreloadManager(ActorRefWeak preloadManager);
  /// The path manager is replaced whole with the actor's metadata side.
  void SetPathManager(PathManagerBase* paths) { paths_ = paths; }

  /// Nothing when the entry is pinned already (or no preload manager is
  /// attached); roots below it are absorbed.
  void Pin(const FileId& id);
  /// Unpins a root, or the roots pinned inside a directory that is not
  /// pinned itself. InvalidStateException "Unpinning child of a pinned entry
  /// is not allowed" for an entry below a root.
  void Unpin(const FileId& id);

  /// The entry or one of its ancestors is a pinned root.
  bool IsPinned(const FileId& id);
  std::vector<FileId> GetPinnedRootIds() const;
  std::vector<PinnedEntryInfo> GetPinnedEntries() const { return entries_; }
  /// One state per path.
  std::vector<PinState> GetPinnedState(const std::vector<Path>& paths);
  /// The full path, or an empty path on any failure (logged).
  Path AwaitGetFullPathSafe(const FileId& id);

  /// The stored roots, strictly: roots that no longer exist are dropped and
  /// the setting rewritten. The caller holds the mutex.
  void AwaitLoadCurrentPinnedEntries();
  /// The stored roots, leniently. The caller holds the mutex.
  void AwaitTryLoadCurrentPinnedEntries();

  /// Unmounted or Disabled.
  void Pause(PinningPauseReason reason);
  void Resume(PinningPauseReason reason);
  uint8_t PauseReasons() const { return pauseReasons_; }
  /// A Pin preloader for every listed entry that is accessible.
  void RepinAll();

  // ---- Reactions to file-system events ---------------------------------------------------

  /// Format 4 and later: the metadata of an entry created inside a pinned
  /// tree is soft-pinned in the metadata cache (failures only logged).
  void OnFsEntryCreated(const FileId& id, FsEntry::Type type);
  /// A deleted root leaves the roots and the setting.
  void OnFsEntryDeleted(const FileId& id);
  /// A local move or rename.
  void OnFsEntryMoved(const FileId& id, const FileId& oldParent, const FileId& newParent);
  /// A remote move.
  void OnFsPathMoved(const FileId& id);
  /// Format 4 and later: a remote change of a path.
  void OnFsPathChanged(const FileId& id);
  /// New data of an entry: fetched again when it is pinned.
  void OnFsEntryChanged(const FileId& id);
  /// After a write whose pinned state changed meanwhile.
  void OnFileWritten(const FileId& id);
  /// The shares visible to the user changed.
  void OnSharesChanged();
  /// The cached metadata is about to be dropped: preloaders stop, and no
  /// pin starts until OnFullSyncFinished.
  void OnFullSyncStarted();
  /// The cached metadata was rebuilt: the roots are reloaded strictly and
  /// everything is pinned again.
  void OnFullSyncFinished();
  /// Between OnFullSyncStarted and OnFullSyncFinished.
  bool IsFullSyncRunning() const { return (pauseReasons_ & static_cast<uint8_t>(PinningPauseReason::Sync)) != 0; }
  /// While the host has the file system unmounted nothing is fetched.
  void PauseForUnmount() { Pause(PinningPauseReason::Unmounted); }
  void ResumeAfterMount() { Resume(PinningPauseReason::Unmounted); }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept { return static_cast<size_t>(id.ToInode()); }
  };
  using RootSet = std::unordered_set<FileId, FileIdHash>;
  /// Ids by the form the parent chains name them in (GetChainForm).
  using ChainForms = std::unordered_map<FileId, FileId, FileIdHash>;

  ActorRef LockPreloadManager() const;
  bool IsAncestorOrFalse(const FileId& candidate, const FileId& id);
  bool IsBelowSomeRoot(const FileId& id);
  bool HasRootBelow(const FileId& id);

  PinnedEntryInfo MakeEntry(const FileId& id);
  std::vector<FileId> AddShareEntries(const FileId& root, const ShareAccessList& shares);
  void RebuildEntries();
  ChainForms ChainFormsOf(const std::vector<FileId>& ids);
  /// Whether one of `forms`' ids other than `id` lies above `id`: one walk of
  /// its chain, however many ids there are.
  bool HasAncestorIn(const FileId& id, const ChainForms& forms);
  /// The entries of `ids` and those below them.
  void RemoveEntriesAtOrBelow(const std::vector<FileId>& ids);
  void RemoveRoot(const FileId& id);
  std::vector<FileId> RemoveRootsBelow(const FileId& id);
  // Whether roots may lie below the entry: not below a file.
  bool MayHoldRoots(const FileId& id);
  void RemoveNestedPinnedEntries();

  /// Hands each stored root to `onRoot`, in stored order.
  template <typename OnRoot>
  void LoadPinnedEntries(OnRoot&& onRoot);
  void LoadPinnedEntries(bool strict);
  void ReloadPinnedEntries(bool strict);
  void StorePinnedEntries();

  void StartPreloader(const FileId& id, PreloadType type);
  void ApplyPauseState();
  void SetPauseReason(PinningPauseReason reason, bool set);

  bool RefreshAfterMove(const FileId& id);
  bool AddShareEntriesAt(const FileId& id);
  bool RefreshEntriesAt(const FileId& id);
  void RestartRelatedPreloaders(const FileId& id);
  void RestartParentPreloaders(const FileId& id);
  void RestartAllPreloaders();
  void StopPreloadersOf(const std::vector<FileId>& ids);

  // Owner actor only.
  ActorRef configManager_;
  PathManagerBase* paths_;
  const NodeKvHelper* nodeHelper_;
  ResumableActor& owner_;
  ActorRef metaStore_;
  ActorRefWeak preloadManager_;
  RootSet roots_;
  /// In insertion order.
  std::vector<PinnedEntryInfo> entries_;
  Mutex mutex_;
  Logger logger_;
  uint8_t pauseReasons_ = 0;
};
