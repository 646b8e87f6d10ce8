// What this node's file locks protect until it is at the hub. The next
// holder of a lock must meet what was changed under it, and a change made
// under a lock the hub may have handed on must never reach the hub over the
// next holder's. Every kind of lock (an open's, a byte range's, a
// directory's) meets this unit at the few points where a change is made
// under it and where it comes or goes:
//
// - every change made under a lock (a write or a size change of a locked
//   file, whichever call makes it; a make, a move or a delete under a
//   directory's or a file's lock) is named in the durable record before it
//   is made, and goes to the hub with the node's synchronisation while the
//   lock is the node's;
// - the one barrier that every road by which a lock leaves the node passes
//   (a close or flush, an unlock, the release pass that hands a lock on, a
//   sync the program asks for, a stop): the changes made under the lock are
//   at the hub, checked, or the road fails saying so;
// - the one drop, when the node's locks are lost (its lease lapsed, the
//   locking client let them go), of exactly what was made under them and is
//   not at the hub, and the push gate that keeps every push from the hub
//   until that drop has committed. Each loss advances the generation of the
//   node's locks: a change asks whether the lock it was made under survived,
//   not whether the lease holds now.
//
// docs/locked-changes.md holds the table of its states and transitions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Mutex.h"
#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Actor/LockedWritesRecord.h"
#include "FileSystem/Interface/FileSystemRecords.h"

class FileLockLease;
class PushGate;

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
  /// Once no push of the node is out at the hub, its answer not taken in.
  virtual void AwaitPushesOut() = 0;
  /// Parks the running call for a while.
  virtual void Pause(std::chrono::milliseconds pause) = 0;
  /// Drops what the files hold of this node's changes that are not at the
  /// hub: their pages in the data cache (an upload under way included),
  /// their local records.
  virtual void DropUnsent(const std::vector<FileId>& files) = 0;
  /// Whether the file's entry is gone (another node deleted it meanwhile).
  virtual bool FileGone(const FileId& file) = 0;
  /// Whether the metadata store holds records of the make, the move or the
  /// delete unsent: its names, and for a make its node.
  virtual bool HoldsUnsent(const MadeEntry& made) = 0;
  /// Whether HoldsUnsent answers from how far the node's commits reached
  /// the hub: until the metadata store has reached the hub since it opened,
  /// every change of the node counts as unsent, those a former run sent too.
  virtual bool KnowsWhatReachedTheHub() = 0;
  /// Drops its records that are not at the hub: the names read as the hub
  /// holds them, as if it had never run.
  virtual void DropUnsent(const MadeEntry& made) = 0;
  /// A delete reached the hub: what the deleted node owned goes now.
  virtual void Release(const MadeEntry& deleted) = 0;
  /// The time of the metadata store's last local commit.
  virtual Version CommitTime() = 0;
  /// How far the node's local commits have reached the hub: every commit
  /// up to this time is there.
  virtual Version PushedUpTo() = 0;
};

/// Used by the file-system actor's calls only, which may interleave where
/// they await; takes no thread locks (the gate it hands out is read on the
/// metadata store's turns, through atomics).
class LockedChanges {
  class Gate;

 public:
  /// `record` names the changes made under a lock that are not at the hub,
  /// across runs of the node.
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
  /// Whether locks are held at the hub, so that changes under them are kept
  /// here.
  bool Tracks() const { return lease_ != nullptr; }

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
  /// Whether the handle of `context` holds a lock.
  bool IsLocked(const FileContext& context) const { return locked_.contains(context.handle); }
  /// Before anything else a call on a handle does: LockLostException where
  /// its file was made under a lock that was lost and dropped with it, as
  /// the make it depends on is undone.
  void CheckMade(const FileContext& context);
  /// Before and after a read, and before a change, through the handle:
  /// LockLostException when its lock was lost or the node's lease lapsed
  /// (then every lock of the node is lost, and what was made under them is
  /// dropped first), or when the file was made under a lock that was lost
  /// and dropped with it.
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

  /// When BeforeMake's record of a change is durable.
  enum class Recorded {
    /// Before BeforeMake returns.
    Durably,
    /// Once AwaitRecorded of its number has returned; it is written before
    /// BeforeMake returns, so that a process that dies leaves it named. For
    /// a make whose first records name nothing until its entry's record is
    /// written (its node, its link record): they are written while the
    /// record's sync runs, and the entry's record waits for it.
    Written,
  };
  /// Before a make, a move or a delete under the lock of `lock` (the
  /// directory's the names are made in; for a delete, the locked file's,
  /// whose handle `under` holds the lock): recorded as a change under that
  /// lock before anything of it is made. A delete is a change of its file
  /// too: the file's earlier changes of the node go to the hub first. The
  /// number to hand to AfterMake or MakeFailed.
  uint64_t BeforeMake(const FileId& lock, const MadeEntry& made, const FileContext& under = {},
                      Recorded recorded = Recorded::Durably);
  /// Returns once the record of the make BeforeMake numbered `make` is
  /// durable; SystemException when it cannot be.
  void AwaitRecorded(uint64_t make);
  /// Before a make, a move or a delete of `names` under a lock, before
  /// anything of it is made: what the node holds unsent of those names (a
  /// delete of an earlier entry of the name, made without a lock) goes to
  /// the hub first, so that a drop of the make, which takes the names back
  /// to what the hub holds, takes only what the make did.
  void BeforeNames(const MadeEntry& names);
  /// It is made, in the local stores: it goes with the node's
  /// synchronisation, and at the barrier of its lock at the latest.
  /// LockLostException when the lock went while it was made: it is dropped.
  void AfterMake(uint64_t make);
  /// It failed: what it made of its records is dropped, and it is forgotten.
  void MakeFailed(uint64_t make);
  /// Whether `node` is the node of a make under a lock of this run that no
  /// push of the node has gone out since it was named, still Held: no other
  /// node knows of it, and the hub holds no record of it nor under it.
  bool MadeUnpushed(const FileId& node) const;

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
  /// The release pass hands the client locks of `locks` (files and
  /// directories) on, once the caller has flushed and pushed them: what was
  /// made under them is checked, and pushed again while the hub lacks some
  /// of it; LockLostException (the locks kept, for the pass to try again)
  /// when some of it is still missing there.
  void BarrierOfFiles(const std::vector<FileId>& locks);
  /// Before the pushes of a sync the program asks for, or of the release
  /// pass: the makes made so far stamped, so that the checks after the
  /// pushes find them at the hub at once.
  void BeforeSync() { StampMakes(); }
  /// After the push of a sync the program asked for, or of a stop: every
  /// change made under a lock is at the hub, checked; TransportException
  /// where some stays unsent, and LockLostException, once, where changes
  /// were dropped with lost locks since the last sync and no call on their
  /// handles said so.
  void BarrierOfAll();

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
  /// Returns once no drop runs: what a drop under way leaves to do after
  /// it (the directories it took names from read again) waits for its end.
  void AwaitDropsUnderWay();
  /// The heartbeat's call: tries again a drop that failed, and forgets the
  /// makes the node's synchronisation has brought to the hub meanwhile.
  /// `connected`: whether the node reaches the hub, which a barrier's passes
  /// need.
  void Tend(bool connected);

  /// Whether the handle holds a lock and its file changes made under a lock
  /// that wait for a barrier.
  bool HoldsChangesFor(const FileHandle& handle) const {
    return locked_.contains(handle.handle) && files_.contains(handle.fileId);
  }

 private:
  enum class State {
    /// Made under a lock that is still trusted; not at the hub yet.
    Held,
    /// Made under a lock that was lost; not dropped yet.
    Lost,
  };
  struct File {
    State state = State::Held;
    /// Changes made under a lock, so that a barrier that began before a
    /// later change keeps the file recorded.
    uint64_t changes = 0;
    /// The generation of the node's locks its last change was made under.
    uint64_t generation = 0;
    /// Recorded by a former run, whose program is not this run's to tell.
    bool former = false;
  };
  struct Make {
    LockedWritesRecord::Made made;
    State state = State::Held;
    uint64_t generation = 0;
    /// Its records are being written: neither settled nor dropped until
    /// AfterMake or MakeFailed.
    bool underWay = true;
    bool former = false;
    /// The handle whose lock a delete was made under: its calls tell of the
    /// delete's drop.
    uint64_t handle = 0;
    /// A local commit time its records lie at or before (read as they were
    /// committed, else at the next barrier): at the hub once the pushes
    /// reach it.
    Version committedAt{};
    /// The pushes of the node that had asked the gate before its first
    /// record was written: while no other has, none of them left the node.
    uint64_t pushesBefore = 0;
    /// Its line in the record, for AwaitRecorded; 0 once it is durable.
    uint64_t recordLine = 0;
  };

  /// Every Held change becomes Lost: the node's locks went with its lease.
  void LoseAll();
  /// Drops the Lost files and makes (or the file `only`, made Lost first);
  /// false when the drop failed: they stay Lost, and the gate stays shut.
  bool Drop(const std::optional<FileId>& only = std::nullopt);
  /// One make that was Lost: its unsent records dropped, or, where its
  /// synchronisation brought it to the hub while the lock was the node's,
  /// settled.
  void DropMake(uint64_t number);
  /// The make is at the hub: forgotten, and a delete's node released.
  void Settle(uint64_t number);
  /// Gives every make whose records are committed and that has no time yet
  /// the store's time now, before a push that then carries it: one read of
  /// the store for all of them.
  void StampMakes();
  /// Settles every make of `lock` (all where nil; the first `most` of them)
  /// whose records the hub holds; true when none is left unsent.
  bool SettleMakesOf(const std::optional<FileId>& lock, size_t most = SIZE_MAX);
  /// One push of everything the node holds unsent.
  void PushAll();
  /// What the node holds unsent pushed, once what lost locks left is
  /// dropped; then the lock of `context` looked at again.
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
  /// Whether some file or make is in the state: O(1), from the counts below,
  /// which every change of a state keeps.
  bool Holds(State state) const;
  void Count(State state, int64_t by);
  void SetState(State& state, State to);
  /// The file's entry, made Held where it had none.
  File& FileOf(const FileId& file);
  void UpdateGate();
  [[noreturn]] void ThrowLost(const FileId& file) const;
  /// The handle's call learns that its lock was lost: told.
  [[noreturn]] void ThrowLostHandle(const FileContext& context);

  Logger logger_{"FileSystem"};
  LockedChangesStores& stores_;
  LockedWritesRecord record_;
  std::map<FileId, File> files_;
  /// The makes, moves and deletes not yet known at the hub, by the order
  /// they were made in (their numbers in the record).
  std::map<uint64_t, Make> makes_;
  struct Locked {
    FileId file;
    /// The generation of the node's locks the grant came in.
    uint64_t generation = 0;
  };
  /// Open handles whose open or byte-range lock was granted.
  std::map<uint64_t, Locked> locked_;
  /// Handles whose locks were lost, and their files: nothing takes the mark
  /// off until they are closed.
  std::map<uint64_t, FileId> lost_;
  /// The nodes of makes that were dropped: every later call on a handle of
  /// one raises LockLostException, as the make it depended on is undone.
  std::set<FileId> droppedNodes_;
  /// What was dropped since the last BarrierOfAll that no call has reported
  /// yet, which the next sync the program asks for tells: the lost handles
  /// whose files' changes were dropped, the nodes of dropped makes whose
  /// handles were not called since, and the makes, moves and deletes with no
  /// handle to tell.
  std::set<uint64_t> untoldHandles_;
  /// The lost handles whose files' changes (or whose delete) a drop took,
  /// told or not, until they close: a barrier of one of them fails.
  std::set<uint64_t> droppedUnder_;
  std::set<FileId> untoldNodes_;
  uint64_t untoldMakes_ = 0;
  /// Advanced by every loss of the node's locks.
  uint64_t generation_ = 0;
  /// How many files and makes are Held, and Lost.
  int64_t heldCount_ = 0;
  int64_t lostCount_ = 0;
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
