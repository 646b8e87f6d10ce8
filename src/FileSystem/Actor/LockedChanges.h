// What this node's file locks protect until it is at the hub. The next
// holder of a lock must read what was changed under it, and a change made
// under a lock the hub may have handed on must never reach the hub over the
// next holder's. Every kind of lock (an open's, a byte range's, a
// directory's) meets this unit at the few points where a change is made
// under it and where it comes or goes:
//
// - the one barrier that every road by which a lock leaves the node passes
//   (a close or flush, an unlock, the release pass that hands a lock on, a
//   make or move under a directory's lock and a delete under a file's before
//   it returns): the changes made under the lock are at the hub, checked, or
//   the road fails saying so and they are dropped;
// - the one drop, when the node's locks are lost (its lease lapsed, the
//   locking client let them go), of exactly what was made under them and
//   is not at the hub, and the push gate that keeps every push from the hub
//   until that drop has committed.
//
// docs/locked-changes.md holds the table of its states and transitions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Mutex.h"
#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Actor/LockedWritesRecord.h"
#include "Common/FileId/LinkId.h"
#include "FileSystem/Interface/FileSystemRecords.h"

class FileLockLease;
class PushGate;

/// What a make, a move or a delete changed in the metadata store: the names
/// it made or took away, each in the directory that keys it, and the node it
/// made or deleted (nil for a move).
struct MadeEntry {
  enum class Kind {
    /// Its new records are dropped where they did not reach the hub.
    Make,
    /// Takes its name away from where it was: that deletion is not dropped as
    /// the new records of a make are.
    Move,
    /// Takes the name away and frees the file's data: nothing of it can be
    /// dropped.
    Delete,
  };
  std::vector<std::pair<LinkId, std::string>> names;
  FileId node;
  Kind kind = Kind::Make;
};

/// What the unit asks of the stores below the file-system actor; each call
/// awaits inside the actor's running call.
class LockedChangesStores {
 public:
  virtual ~LockedChangesStores() = default;
  /// The lease of the node's file locks; none where locks are not held at
  /// the hub.
  virtual std::shared_ptr<const FileLockLease> Lease() = 0;
  /// Hands the push gate to the metadata store's synchroniser.
  virtual void InstallPushGate(std::shared_ptr<const PushGate> gate) = 0;
  /// The files' data and metadata in the local stores, their uploads begun.
  virtual void FlushFiles(const std::vector<FileId>& files) = 0;
  /// One synchronisation with the hub and the metadata store's flush: what
  /// the node holds unsent goes up. LockLostException where the gate or the
  /// lease refuses it.
  virtual void Push() = 0;
  /// Whether the file still holds changes of this node that are not at the
  /// hub, once the merges of other nodes' changes the push met have settled.
  virtual bool HoldsUnsent(const FileId& file) = 0;
  /// Parks the running call for a while.
  virtual void Pause(std::chrono::milliseconds pause) = 0;
  /// Drops what the files hold of this node's changes that are not at the
  /// hub: their pages in the data cache (an upload under way included),
  /// their local records.
  virtual void DropUnsent(const std::vector<FileId>& files) = 0;
  /// Whether the file's entry is gone (another node deleted it meanwhile).
  virtual bool FileGone(const FileId& file) = 0;
  /// Whether the metadata store holds the make's (or the delete's) records
  /// unsent.
  virtual bool HoldsUnsent(const MadeEntry& made) = 0;
  /// Drops the make's records that are not at the hub: the names read as
  /// the hub holds them, as if it had never run.
  virtual void DropUnsent(const MadeEntry& made) = 0;
};

/// Used by the file-system actor's calls only, which may interleave where
/// they await; takes no thread locks (the gate it hands out is read on the
/// metadata store's turns, through atomics).
class LockedChanges {
  class Gate;

 public:
  /// `record` names the files with changes made under a lock that are not
  /// at the hub, across runs of the node.
  LockedChanges(ResumableActor* owner, LockedChangesStores& stores, LockedWritesRecord record);
  ~LockedChanges();
  LockedChanges(const LockedChanges&) = delete;
  LockedChanges& operator=(const LockedChanges&) = delete;

  /// At the actor's start: what a former run left recorded was made under
  /// locks that went with that run. Where locks are held at the hub (the
  /// node has a lease) and `gated` (the live file system of a node that
  /// pushes), the push gate is handed to the synchroniser, shut until that
  /// is dropped.
  void Start(bool gated);

  // ---- A lock comes ----------------------------------------------------------------------------------
  /// The handle's open or one of its byte ranges was granted a lock.
  /// LockLostException for a handle whose lock was lost before. What a
  /// lost lock left of the file and that could not be dropped then is
  /// dropped first: the grant brings the file as the previous holder left
  /// it, and what is made under the new lock must not go with that drop.
  void Granted(const FileHandle& handle);

  // ---- A change is made under it -----------------------------------------------------------------------
  /// The context a change of the file through `context` is made under: its
  /// own where its handle holds a lock, or lost one; otherwise that of an
  /// open handle of the node locked on the same file, since the file is the
  /// lock's whichever handle changes it (a path call's own, one opened
  /// without a lock); otherwise `context`, under no lock.
  FileContext UnderLock(const FileContext& context) const;
  /// Before and after a read, and before a change, through the handle:
  /// LockLostException when its lock was lost or the node's lease lapsed
  /// (then every lock of the node is lost, and what was made under them is
  /// dropped first).
  void CheckKept(const FileContext& context);
  /// Before a change through a locked handle (a write, a size change): the
  /// file is recorded, durably, as changed under the lock. The first change
  /// under a lock sends the file's earlier changes of the node to the hub
  /// first, so that the drop takes only what the lock covered.
  void BeforeChange(const FileContext& context);
  /// After it: where the lock went while the change was out, the file is
  /// dropped again (its bytes came after the drop) and the call fails with
  /// LockLostException.
  void AfterChange(const FileContext& context);
  /// Before a delete of a file under the lock of `context`'s handle (as
  /// UnderLock gives it): a delete frees the file's data and cannot be
  /// dropped should the lock go before it reaches the hub, so it is made only
  /// once the lock is seen kept and the hub answers (what the node holds
  /// unsent pushed), or the call fails before anything is removed. Once made,
  /// MadeUnderLock pushes it.
  void BeforeDelete(const FileContext& context);

  // ---- A lock leaves the node: the barrier ----------------------------------------------------------------
  enum class Road {
    /// A flush or a close of the handle: its file's changes reach the hub
    /// before it returns whenever the handle holds a lock.
    Flush,
    /// An unlock of one of its byte ranges: what was made under the handle's
    /// locks reaches the hub before the range is let go.
    Unlock,
  };
  /// The handle's file flushed to the local stores and, for a locked
  /// handle, the changes made under its locks pushed and checked: at the
  /// hub on return, or LockLostException (the changes dropped);
  /// InvalidKeyException where the passes could not push them because
  /// another node deleted the file meanwhile.
  void Barrier(const FileHandle& handle, Road road);
  /// The release pass hands the client locks of `files` on, once the caller
  /// has flushed and pushed them: what was made under them is checked, and
  /// pushed again while the hub lacks some of it; LockLostException (the
  /// locks kept, for the pass to try again) when some of it is still missing
  /// there. (What is made under a directory's lock is at the hub already.)
  void BarrierOfFiles(const std::vector<FileId>& files);
  /// A make or a move just done under the lock of `lock` (its directory's),
  /// or a delete under the file's: pushed to the hub before the call
  /// returns, the lease looked at as the answer came, so that the next
  /// holder of the lock meets it however long this node is stopped
  /// afterwards. Otherwise the make is dropped (what it made is not at the
  /// hub) and the call fails with the push's failure, or LockLostException
  /// where the lease lapsed; a delete's push also fails where its records
  /// are still unsent after it. A move or a delete whose push failed stays, and
  /// goes with the node's synchronisation, as a change made apart: its
  /// deletion of the name is not dropped so. The move returns, its entry
  /// whole wherever it goes; the delete fails with LockLostException saying
  /// that it was made and did not reach the hub.
  void MadeUnderLock(const FileId& lock, MadeEntry made);

  // ---- A lock is lost ----------------------------------------------------------------------------------
  /// The locking client let the node's locks go (`handles` held them):
  /// what was made under them is dropped before it returns (the client
  /// grants nothing meanwhile); a drop that fails keeps the gate shut, and
  /// every push of this unit tries it again first.
  void Lost(const std::vector<uint64_t>& handles);
  /// The handle is closed: its number is never used again.
  void Closed(const FileHandle& handle);
  /// Before a synchronisation the caller asked for: returns once no drop
  /// runs, and once what lost locks left is dropped, a lapsed lease's too.
  void AwaitDrop();
  /// The heartbeat's call: tries again a drop that failed. `connected`:
  /// whether the node reaches the hub, which a barrier's passes need.
  void Tend(bool connected);

  bool IsLocked(uint64_t handle) const { return locked_.contains(handle); }
  /// Whether the handle holds a lock and its file changes made under a lock
  /// that wait for a barrier.
  bool HoldsChangesFor(const FileHandle& handle) const {
    return IsLocked(handle.handle) && files_.contains(handle.fileId);
  }

  /// While one lives, the background synchronisation sends the node's
  /// changes also where a change under a lock is on its way: a sync the
  /// program asked for, a stop, and the lock roads' own pushes send
  /// everything.
  class PushesGo {
   public:
    explicit PushesGo(LockedChanges& unit);
    ~PushesGo();
    PushesGo(const PushesGo&) = delete;
    PushesGo& operator=(const PushesGo&) = delete;

   private:
    std::shared_ptr<Gate> gate_;
  };

 private:
  enum class State {
    /// Changed under a lock that is still trusted; not at the hub yet.
    Held,
    /// Changed under a lock that was lost; not dropped yet.
    Lost,
  };
  struct File {
    State state = State::Held;
    /// Changes made under a lock, so that a barrier that began before a
    /// later change keeps the file recorded.
    uint64_t changes = 0;
    /// Its first change under a lock since it was last at the hub: the
    /// node's pushes are held back for a while from then.
    std::chrono::steady_clock::time_point heldSince{};
  };
  struct Make {
    MadeEntry entry;
    State state = State::Held;
  };

  /// Every Held file becomes Lost: the node's locks went with its lease.
  void LoseAll();
  /// Drops the Lost files and makes (or the file `only`, made Lost first);
  /// false when the drop failed: they stay Lost, and the gate stays shut.
  bool Drop(const std::optional<FileId>& only = std::nullopt);
  /// What the node holds unsent pushed, once what lost locks left is
  /// dropped; then the lock of `context` looked at again.
  /// One push of everything the node holds unsent, held back or not.
  void PushAll();
  void PushWhileKept(const FileContext& context);
  /// Whether a barrier tries another pass after `pass` of them.
  bool KeepsTrying(int pass, std::chrono::steady_clock::time_point began) const;
  /// A random pause before a further pass.
  void PauseBetweenPasses(int pass);
  /// Before a push of this unit: once a drop under way, or one still owed,
  /// has committed. LockLostException (the change unsent) when it fails,
  /// since the gate refuses every push until it succeeds: `file`'s own
  /// changes under its lock go with the next drop then.
  void DropBeforePush(const FileId& file);
  /// The file reached the hub: forgotten unless changed since `changes`.
  void Forget(const FileId& file, uint64_t changes);
  bool Holds(State state) const;
  void UpdateGate();
  [[noreturn]] void ThrowLost(const FileId& file) const;

  Logger logger_{"FileSystem"};
  LockedChangesStores& stores_;
  LockedWritesRecord record_;
  std::map<FileId, File> files_;
  /// The makes whose push is under way, by the order they were made in.
  std::map<uint64_t, Make> makes_;
  uint64_t nextMake_ = 0;
  /// Open handles whose open or byte-range lock was granted, and the file.
  std::map<uint64_t, FileId> locked_;
  /// Handles whose locks were lost: nothing takes the mark off until they
  /// are closed.
  std::set<uint64_t> lost_;
  std::shared_ptr<const FileLockLease> lease_;
  std::shared_ptr<Gate> gate_;
  /// Held while a drop runs: a barrier or a sync waits for it.
  Mutex dropping_;
  /// Set at the locking client's start (its first Lost): no drop runs before.
  bool dropsReady_ = false;
  /// The last drop failed: the heartbeat tries it again.
  bool dropFailed_ = false;
  /// As the heartbeat last told it.
  bool connected_ = true;
};
