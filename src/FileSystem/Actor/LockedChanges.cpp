#include "FileSystem/Actor/LockedChanges.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Locking/FileLockLease.h"
#include "MetaStore/Interface/PushGate.h"

namespace {

// A push that met another node's change of the file needs one more to carry
// this node's bytes written again over the merge, and the merge of that one
// may need another while byte-range writers of the same block on other nodes
// go on pushing theirs, each barrier's push meeting the other's. A barrier
// keeps at it while the hub answers and the lease holds, a random pause
// between passes so that two nodes' barriers fall apart, for a few passes at
// least and for a while at most: a while that a pass uploading a large
// write to a store on a loaded machine can take several times over, since a
// barrier that gives up drops the change it was sent to keep.
constexpr int kLeastPasses = 3;
constexpr std::chrono::seconds kBarrierPatience{15};
constexpr int64_t kLongestPassPauseMs = 50;

/// A call on a handle of a file whose make was dropped with its lock.
constexpr char kMakeDroppedText[] =
    "The file was made under a directory's lock that was lost before the make reached the hub, and the make was "
    "dropped: the file is not there.";
/// The sync after changes under lost locks were dropped that no call told.
constexpr char kDroppedSinceSyncText[] =
    "Changes made under file locks that were lost before the changes reached the hub were dropped since the last "
    "sync.";
/// A sync or a stop after whose push changes made under a lock stay unsent.
constexpr char kLockedUnsentText[] = "Changes made under a file lock did not reach the hub.";
/// How many makes the heartbeat looks at, at most, to forget those the
/// node's synchronisation brought to the hub: two reads of the store for
/// them all, and a bounded walk whatever the node made.
constexpr size_t kSettledPerBeat = 4096;

/// What of a make the lock's next holder must meet: its names. Its node's
/// records are the node's own to change from the make on (a write of the new
/// file), and go with the node's synchronisation as any change of it does;
/// dropped, they go with the names.
MadeEntry NamesOf(const MadeEntry& made) {
  MadeEntry names = made;
  names.node = FileId();
  return names;
}

}  // namespace

/// Shut while something made under lost locks waits for its drop, and while
/// the lease has lapsed with something made under the locks not yet at the
/// hub (the loss not noticed yet): the locks may have been handed on, and a
/// push then (a close's, or the background synchronisation's after an
/// upload) would send the stale changes over the next holder's. Set on the
/// actor's turns, read on the metadata store's: atomics.
class LockedChanges::Gate final : public PushGate {
 public:
  explicit Gate(std::shared_ptr<const FileLockLease> lease) : lease_(std::move(lease)) {}

  void CheckPush() const override {
    // Counted before it may go: a push refused now counts as one sent.
    pushes_.fetch_add(1, std::memory_order_seq_cst);
    if (lost_.load(std::memory_order_acquire)) {
      ORVIK_THROW(LockLostException(kLockLostText),
                  "No push while changes made under lost file locks wait for "
                  "their drop");
    }
    if (held_.load(std::memory_order_acquire) && lease_ != nullptr && !lease_->Trusted()) {
      ORVIK_THROW(LockLostException(kLockLostText), "No push while changes made under lapsed file locks remain");
    }
  }
  /// How many pushes of the node have asked the gate so far: each asks
  /// once what it sends is gathered, before it is sent.
  uint64_t Pushes() const { return pushes_.load(std::memory_order_seq_cst); }
  void Set(bool held, bool lost) {
    held_.store(held, std::memory_order_release);
    lost_.store(lost, std::memory_order_release);
  }

 private:
  std::shared_ptr<const FileLockLease> lease_;
  std::atomic<bool> held_{false};
  std::atomic<bool> lost_{false};
  mutable std::atomic<uint64_t> pushes_{0};
};

LockedChanges::LockedChanges(ResumableActor* owner, LockedChangesStores& stores, LockedWritesRecord record)
    : stores_(stores), record_(std::move(record)), dropping_(owner) {}

LockedChanges::~LockedChanges() = default;

void LockedChanges::Start(bool gated) {
  record_.Load();
  for (const FileId& file : record_.Files()) {
    File former;
    former.state = State::Lost;
    former.former = true;
    files_.emplace(file, former);
    Count(State::Lost, 1);
  }
  for (const auto& [number, made] : record_.Makes()) {
    makes_.emplace(
        number,
        Make{.made = made, .state = State::Lost, .generation = generation_, .underWay = false, .former = true});
    Count(State::Lost, 1);
  }
  lease_ = stores_.Lease();
  if (lease_ == nullptr || !gated) {
    return;
  }
  // Every push of the node asks the gate, the background synchronisation's
  // too: what an upload committed of a file written under a lock is sent by
  // it, with no look at the lease otherwise.
  gate_ = std::make_shared<Gate>(lease_);
  UpdateGate();
  stores_.InstallPushGate(gate_);
}

void LockedChanges::Granted(const FileHandle& handle) {
  if (lost_.contains(handle.handle)) {
    ThrowLostHandle(FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle});
  }
  const auto file = files_.find(handle.fileId);
  if (file != files_.end() && file->second.state == State::Lost) {
    // A drop that failed when the old lock went: BeforeChange refuses the
    // new lock's changes while it still fails.
    static_cast<void>(Drop());
  }
  locked_.insert_or_assign(handle.handle, Locked{handle.fileId, generation_});
}

void LockedChanges::CheckMade(const FileContext& context) {
  if (context.handle != 0 && droppedNodes_.contains(context.fileId)) {
    untoldNodes_.erase(context.fileId);
    ORVIK_THROW(LockLostException(kMakeDroppedText), context.fileId);
  }
}

void LockedChanges::CheckKept(const FileContext& context) {
  if (context.handle == 0) {
    return;
  }
  CheckMade(context);
  if (lost_.contains(context.handle)) {
    // What the lost locks left, should its drop have failed, goes before the
    // caller's next call, which may be a sync. Nothing made under a lock
    // granted since is taken.
    static_cast<void>(Drop());
    ThrowLostHandle(context);
  }
  // A process stopped past its lease (or whose renewals hang) may wake here
  // before the file-locking client's own check has run: the hub may have
  // handed the lock on meanwhile.
  const auto locked = locked_.find(context.handle);
  if (locked == locked_.end()) {
    return;
  }
  const bool lapsed = lease_ != nullptr && !lease_->Trusted();
  if (!lapsed && locked->second.generation == generation_) {
    return;
  }
  lost_.insert_or_assign(context.handle, locked->second.file);
  locked_.erase(locked);
  if (lapsed) {
    ORVIK_LOG_WARNING(logger_, "The lease of the file locks lapsed: handle " << context.handle << " of "
                                                                             << context.fileId << " lost its lock");
    // Every lock of the node goes with the lease: what was made under them
    // and not sent must not be sent now, before the file-locking client's
    // own check comes round to say so.
    LoseAll();
  } else {
    // The handle's lock went with an earlier loss, whose drop took what was
    // made under it; the locks granted since are the node's, and so is
    // what was made under them.
    ORVIK_LOG_WARNING(logger_, "Handle " << context.handle << " of " << context.fileId
                                         << " lost its lock with an earlier loss of the node's locks");
  }
  static_cast<void>(Drop());
  ThrowLostHandle(context);
}

FileContext LockedChanges::UnderLock(const FileContext& context) const {
  if (locked_.contains(context.handle) || lost_.contains(context.handle)) {
    return context;
  }
  for (const auto& [handle, locked] : locked_) {
    if (locked.file == context.fileId) {
      FileContext locked = context;
      locked.handle = handle;
      return locked;
    }
  }
  return context;
}

void LockedChanges::BeforeChange(const FileContext& context) {
  if (context.handle == 0 || !locked_.contains(context.handle)) {
    return;
  }
  const auto file = files_.find(context.fileId);
  if (file != files_.end() && file->second.state == State::Lost && !Drop()) {
    // The old lock's changes are still this node's: the new lock's would go
    // with them, or up beside them once the gate opens.
    ORVIK_THROW(LockLostException(kLockedChangeUnsentText), "The drop of what a lost lock left failed",
                context.fileId);
  }
  if (!files_.contains(context.fileId)) {
    // The drop of what is made under the lock takes the file's records back
    // to the hub's: what they hold of this node's changes from before (the
    // file's creation, a write without a lock) reaches the hub first.
    stores_.FlushFiles({context.fileId});
    PushWhileKept(context);
  }
  record_.AddFile(context.fileId);
  File& changed = FileOf(context.fileId);
  SetState(changed.state, State::Held);
  changed.former = false;
  changed.generation = generation_;
  ++changed.changes;
  UpdateGate();
}

void LockedChanges::AfterChange(const FileContext& context) {
  if (context.handle == 0 || !lost_.contains(context.handle)) {
    return;
  }
  // The drop of what was made under the lost lock may have come while this
  // call was on its way to the stores: its bytes came after, and they would
  // stay this node's, to be written again over the root the lock's next
  // holder sends and go up over that holder's.
  record_.AddFile(context.fileId);
  SetState(FileOf(context.fileId).state, State::Lost);
  static_cast<void>(Drop());
  ThrowLostHandle(context);
}

uint64_t LockedChanges::BeforeMake(const FileId& lock, const MadeEntry& made, const FileContext& under,
                                   Recorded recorded) {
  if (Holds(State::Lost) && !Drop()) {
    // What lost locks left is still this node's: what is made now would go
    // with it, or up beside it once the gate opens.
    ORVIK_THROW(LockLostException(kLockedChangeUnsentText), "The drop of what a lost lock left failed", lock);
  }
  // A delete takes the file's changes with it: those made before its lock
  // go to the hub first, so that a drop of the delete finds the file as the
  // node left it outside the lock.
  if (made.kind == MadeEntry::Kind::Delete && under.handle != 0) {
    CheckKept(under);
    BeforeChange(under);
  }
  const uint64_t number =
      std::max(record_.NextMakeNumber(), makes_.empty() ? uint64_t{0} : makes_.rbegin()->first + 1);
  LockedWritesRecord::Made change{made, lock};
  uint64_t line = 0;
  if (recorded == Recorded::Durably) {
    record_.AddMake(number, change);
  } else {
    line = record_.AddMakeWritten(number, change);
  }
  makes_.emplace(number, Make{.made = std::move(change),
                              .generation = generation_,
                              .handle = under.handle,
                              .pushesBefore = gate_ != nullptr ? gate_->Pushes() : 0,
                              .recordLine = line});
  Count(State::Held, 1);
  UpdateGate();
  return number;
}

void LockedChanges::AwaitRecorded(uint64_t make) {
  const auto found = makes_.find(make);
  if (found == makes_.end() || found->second.recordLine == 0) {
    return;
  }
  record_.AwaitDurable(found->second.recordLine);
  // Looked up again: the map may have changed while the sync ran.
  if (const auto still = makes_.find(make); still != makes_.end()) {
    still->second.recordLine = 0;
  }
}

bool LockedChanges::MadeUnpushed(const FileId& node) const {
  if (gate_ == nullptr) {
    // Pushes of the node are not counted: any may have carried it.
    return false;
  }
  // Numbers and counts grow together: the makes no push has gone out since
  // are the latest ones.
  const uint64_t pushes = gate_->Pushes();
  for (auto it = makes_.rbegin(); it != makes_.rend() && it->second.pushesBefore == pushes; ++it) {
    const Make& make = it->second;
    if (make.made.entry.kind == MadeEntry::Kind::Make && make.made.entry.node == node && make.state == State::Held &&
        !make.former) {
      return true;
    }
  }
  return false;
}

void LockedChanges::BeforeNames(const MadeEntry& names) {
  if (lease_ == nullptr || !stores_.HoldsUnsent(NamesOf(names))) {
    return;
  }
  DropBeforePush(FileId());
  PushAll();
}

void LockedChanges::AfterMake(uint64_t make) {
  if (!makes_.contains(make)) {
    return;
  }
  // Its records are committed: the store's time read now lies at or after
  // them, and pushes that reach it carried the make. A drop asks that of the
  // make itself, not whether its node holds later changes, such as the
  // upload of what the made file's handle wrote, which no lock covers and
  // which goes up as any other. A failed read leaves the stamp to the next
  // barrier.
  std::optional<Version> committed;
  try {
    committed = stores_.CommitTime();
  } catch (const std::exception& error) {
    ORVIK_LOG_DEBUG(logger_, "The commit time of a make under a lock was not read: " << error.what());
  }
  // Looked up again: the map may have changed while the store answered.
  const auto found = makes_.find(make);
  if (found == makes_.end()) {
    return;
  }
  found->second.underWay = false;
  if (committed && found->second.committedAt.IsNil()) {
    found->second.committedAt = *committed;
  }
  // A process stopped while it made this past its lease wakes here before
  // the file-locking client's own check has run: the lock may be another
  // node's already.
  if (lease_ != nullptr && !lease_->Trusted()) {
    LoseAll();
  }
  // Still this lock's only where no loss came while it was made: a renewal
  // since would trust the lease again, but the lock it was made under may
  // be another node's by now.
  if (found->second.state == State::Held && found->second.generation == generation_) {
    UpdateGate();
    return;
  }
  const LockedWritesRecord::Made made = found->second.made;
  SetState(found->second.state, State::Lost);
  static_cast<void>(Drop());
  // The make's own call tells its caller.
  if (made.entry.kind == MadeEntry::Kind::Make && !made.entry.node.IsNil()) {
    untoldNodes_.erase(made.entry.node);
  } else if (untoldMakes_ != 0) {
    --untoldMakes_;
  }
  ThrowLost(made.lock);
}

void LockedChanges::MakeFailed(uint64_t make) {
  const auto found = makes_.find(make);
  if (found == makes_.end()) {
    return;
  }
  found->second.underWay = false;
  const LockedWritesRecord::Made made = found->second.made;
  // A move and a delete are one commit each, which failed: nothing of them
  // stands. A make may have written its node and its link record before
  // its entry's record failed.
  try {
    if (made.entry.kind == MadeEntry::Kind::Make && stores_.HoldsUnsent(made.entry)) {
      stores_.DropUnsent(made.entry);
    }
  } catch (const std::exception& error) {
    ORVIK_LOG_ERROR(logger_, "What a failed make under the lock of "
                                 << made.lock << " left could not be dropped: " << error.what());
    // Looked up again: the map may have changed while the stores dropped.
    if (const auto still = makes_.find(make); still != makes_.end()) {
      SetState(still->second.state, State::Lost);
    }
    dropFailed_ = true;
    UpdateGate();
    return;
  }
  if (const auto still = makes_.find(make); still != makes_.end()) {
    Count(still->second.state, -1);
    makes_.erase(still);
    record_.RemoveMake(make);
  }
  UpdateGate();
}

void LockedChanges::PushAll() { stores_.Push(); }

void LockedChanges::PushWhileKept(const FileContext& context) {
  DropBeforePush(context.fileId);
  PushAll();
  // The lock may have gone while the push waited.
  CheckKept(context);
}

void LockedChanges::Barrier(const FileHandle& handle, Road road) {
  const FileContext context{handle.linkId, handle.fileId, handle.snapshotId, handle.handle};
  // What a handle whose lease lapsed made must not reach the hub as if it
  // were still the lock's: the next holder may have written since.
  CheckKept(context);
  const auto recorded = files_.find(handle.fileId);
  const uint64_t changesBefore = recorded == files_.end() ? 0 : recorded->second.changes;
  // Taken before the upload: the locks may go while it runs (a process
  // stopped in it past its lease wakes to the drop), and the handle then
  // counts as lost, not locked, though its change never reached the hub.
  const bool locked = IsLocked(context);
  if (road == Road::Flush) {
    stores_.FlushFiles({handle.fileId});
  }
  const auto madeUnder = [&] {
    return std::any_of(makes_.begin(), makes_.end(),
                       [&](const auto& make) { return make.second.made.lock == handle.fileId; });
  };
  // An unlock with nothing made under the locks has nothing to hand on.
  if (!locked || (road == Road::Unlock && !files_.contains(handle.fileId) && !madeUnder())) {
    return;
  }
  if (road == Road::Unlock) {
    stores_.FlushFiles({handle.fileId});
  }
  // What one node made under a lock, the next holder reads whatever becomes
  // of the first afterwards: the changes are at the hub before the road
  // returns, or it fails saying why. The lease is looked at again before
  // the push: a process stopped while the upload ran may wake after the
  // next holder wrote.
  CheckKept(context);
  // A process stopped here past its lease finds the push gate shut when it
  // wakes: no push goes until what was made under the lapsed locks is
  // dropped.
  ORVIK_DEBUG_POINT("FileSystem.LockedFlush.Push");
  StampMakes();
  const auto began = std::chrono::steady_clock::now();
  for (int pass = 1;; ++pass) {
    DropBeforePush(handle.fileId);
    try {
      PushAll();
    } catch (const LockLostException&) {
      CheckKept(context);
      throw;
    }
    // The push went while the gate let it, so what it carried reached the
    // hub while the lock was the node's, and the next holder reads it,
    // however long the process is stopped from here. A failure now would say
    // that nothing of it was left behind. The locks' loss heard while the
    // push was out fails the road only where the drop, which waits for the
    // push's answer, found changes of the file still unsent and took them:
    // they came after the push, or it could not carry them.
    ORVIK_DEBUG_POINT("FileSystem.LockedFlush.Pushed");
    if (lost_.contains(handle.handle) && (!Drop() || droppedUnder_.contains(handle.handle))) {
      ThrowLostHandle(context);
    }
    // A push that met another node's change of the file has the file store
    // merge the two layouts and, once the merge holds, write this node's
    // ranges of the blocks both wrote again on top: the merge at the hub
    // left them out, and they go with the next pass, also where the merge
    // itself went with this one. Where the two changes touch the same bytes
    // the file store drops this node's instead, and the file counts as
    // holding writes not written back until the road fails. What a pass
    // leaves unsent beyond that (the hub out of reach, a refusal it could
    // not settle, behind which the rest waits) must not go later either,
    // once the lock may be another's. A delete of the file under the lock
    // is looked for too: its removal of the name is the lock's change.
    const bool makesAtHub = SettleMakesOf(handle.fileId);
    if (makesAtHub && !stores_.HoldsUnsent(handle.fileId)) {
      break;
    }
    if (!KeepsTrying(pass, began)) {
      ORVIK_LOG_WARNING(logger_, "The push left changes of " << handle.fileId << " unsent under the lock of handle "
                                                             << handle.handle << " after " << pass
                                                             << " passes: they are dropped");
      // Looked at before the drop, which takes the file's records of this
      // node: with the hub out of reach any file would look gone after it.
      const bool gone = makesAtHub && stores_.FileGone(handle.fileId);
      static_cast<void>(Drop(handle.fileId));
      if (gone) {
        ORVIK_THROW(InvalidKeyException("Invalid key."), "The file was deleted while its change waited",
                    handle.fileId);
      }
      ORVIK_THROW(LockLostException(kLockedChangeUnsentText), handle.fileId);
    }
    PauseBetweenPasses(pass);
    stores_.FlushFiles({handle.fileId});
  }
  Forget(handle.fileId, changesBefore);
}

void LockedChanges::BarrierOfFiles(const std::vector<FileId>& locks) {
  for (const FileId& lock : locks) {
    const auto recorded = files_.find(lock);
    const bool held = recorded != files_.end() && recorded->second.state == State::Held;
    const uint64_t changesBefore = held ? recorded->second.changes : 0;
    const auto began = std::chrono::steady_clock::now();
    const auto atHub = [&] { return SettleMakesOf(lock) && (!held || !stores_.HoldsUnsent(lock)); };
    for (int pass = 1; !atHub(); ++pass) {
      if (!KeepsTrying(pass, began)) {
        // Kept: the lock is not handed on with this node's changes of it
        // missing at the hub. The next pass tries again; should the lease
        // lapse first, the drop takes them.
        ORVIK_THROW(LockLostException(kLockedChangeUnsentText), "The release of a lock waits for its changes", lock);
      }
      PauseBetweenPasses(pass);
      stores_.FlushFiles({lock});
      DropBeforePush(lock);
      PushAll();
    }
    if (held) {
      Forget(lock, changesBefore);
    }
  }
}

void LockedChanges::BarrierOfAll() {
  if (lease_ == nullptr) {
    return;
  }
  bool unsent = false;
  for (const auto& [file, changed] : std::map<FileId, File>(files_)) {
    if (changed.state != State::Held) {
      continue;
    }
    if (stores_.HoldsUnsent(file)) {
      unsent = true;
    } else {
      Forget(file, changed.changes);
    }
  }
  unsent = !SettleMakesOf(std::nullopt) || unsent;
  if (!untoldHandles_.empty() || !untoldNodes_.empty() || untoldMakes_ != 0) {
    untoldHandles_.clear();
    untoldNodes_.clear();
    untoldMakes_ = 0;
    ORVIK_THROW(LockLostException(kDroppedSinceSyncText));
  }
  if (unsent) {
    ORVIK_THROW(TransportException(kLockedUnsentText));
  }
}

void LockedChanges::Lost(const std::vector<uint64_t>& handles) {
  // By handle, as the locking client knows them: a lock call whose grant
  // went with the loss may not have returned to the actor yet, and its
  // handle would otherwise count as locked once it does.
  for (const uint64_t handle : handles) {
    const auto locked = locked_.find(handle);
    lost_.insert_or_assign(handle, locked != locked_.end() ? locked->second.file : FileId());
    if (locked != locked_.end()) {
      locked_.erase(locked);
    }
  }
  LoseAll();
  // The locking client's first call, at its start: the stores below are up,
  // and what a former run left may go now, before that run's locks go at
  // the hub.
  dropsReady_ = true;
  static_cast<void>(Drop());
}

void LockedChanges::Closed(const FileHandle& handle) {
  locked_.erase(handle.handle);
  lost_.erase(handle.handle);
  droppedUnder_.erase(handle.handle);
}

void LockedChanges::AwaitDrop() {
  // A sync right after the process woke past its lease would meet the shut
  // push gate until the file-locking client's next pass drops what was made
  // under the lapsed locks: the drop comes first here.
  if (lease_ != nullptr && !lease_->Trusted() && Holds(State::Held)) {
    LoseAll();
  }
  if (dropsReady_ && Holds(State::Lost)) {
    static_cast<void>(Drop());
    return;
  }
  AwaitDropsUnderWay();
}

void LockedChanges::AwaitDropsUnderWay() { const MutexLock after(dropping_); }

void LockedChanges::Tend(bool connected) {
  connected_ = connected;
  if (connected && dropFailed_ && Holds(State::Lost)) {
    static_cast<void>(Drop());
  }
  // The node's synchronisation brings makes to the hub while their locks
  // are the node's: those at the hub need no barrier, and the record keeps
  // no more than what is still on its way.
  if (connected && !Holds(State::Lost) && lease_ != nullptr && lease_->Trusted()) {
    try {
      static_cast<void>(SettleMakesOf(std::nullopt, kSettledPerBeat));
    } catch (const std::exception& error) {
      ORVIK_LOG_DEBUG(logger_, "Could not look which makes reached the hub: " << error.what());
    }
  }
}

void LockedChanges::LoseAll() {
  ++generation_;
  for (auto& [file, changed] : files_) {
    SetState(changed.state, State::Lost);
  }
  for (auto& [number, make] : makes_) {
    SetState(make.state, State::Lost);
  }
  UpdateGate();
}

bool LockedChanges::Drop(const std::optional<FileId>& only) {
  const MutexLock dropping(dropping_);
  if (only) {
    if (!files_.contains(*only)) {
      return true;
    }
    SetState(files_.at(*only).state, State::Lost);
    UpdateGate();
  }
  std::vector<FileId> dropped;
  for (const auto& [file, changed] : files_) {
    if (changed.state == State::Lost && (!only || file == *only)) {
      dropped.push_back(file);
    }
  }
  std::vector<uint64_t> unmade;
  if (!only) {
    // Newest first, as the makes are undone: a directory made under a lock
    // goes after what was made in it, whose records are found through it
    // (dropped first, it left them without a key, and every drop failed).
    for (auto made = makes_.rbegin(); made != makes_.rend(); ++made) {
      // One whose records are still being written is dropped once they are
      // (AfterMake, MakeFailed): dropped now, the rest would stay.
      if (made->second.state == State::Lost && !made->second.underWay) {
        unmade.push_back(made->first);
      }
    }
  }
  if (dropped.empty() && unmade.empty()) {
    return true;
  }
  if (!dropsReady_) {
    // Before the locking client's start the stores below may not be up (the
    // data cache opens, and recovers a former run's pages, on its own): the
    // former run's changes wait for it, behind the shut gate.
    return false;
  }
  ORVIK_LOG_WARNING(logger_, "Dropping what " << dropped.size() << " files and " << unmade.size()
                                              << " makes hold of this node's changes made under file locks that "
                                                 "went before the changes reached the hub");
  // A file whose changes all reached the hub before the loss was heard (a
  // close stopped right after its push answered) loses nothing by the drop:
  // its handles are not told of one.
  std::set<FileId> unsent;
  try {
    // A push out at the hub when the loss came went while the locks were
    // the node's: what it carried stands, and is taken for sent once its
    // answer is in.
    stores_.AwaitPushesOut();
    for (const FileId& file : dropped) {
      if (stores_.HoldsUnsent(file)) {
        unsent.insert(file);
      }
    }
    if (!dropped.empty()) {
      stores_.DropUnsent(dropped);
    }
    for (const uint64_t number : unmade) {
      DropMake(number);
    }
  } catch (const std::exception& e) {
    // The gate stays shut: nothing made under the lost locks is sent until a
    // drop has committed (the heartbeat, the next call, the next start try
    // again).
    ORVIK_LOG_ERROR(logger_, "Could not drop the changes made under lost file locks: " << e.what());
    dropFailed_ = true;
    return false;
  }
  dropFailed_ = false;
  for (const FileId& file : dropped) {
    // A change under a lock granted since came while the drop ran: it is the
    // new lock's, and stays.
    const auto recorded = files_.find(file);
    if (recorded != files_.end() && recorded->second.state == State::Lost) {
      // The lost handles of the file tell their callers; the program's next
      // sync tells those that are not called again.
      if (!recorded->second.former && unsent.contains(file)) {
        for (const auto& [handle, lostFile] : lost_) {
          if (lostFile == file) {
            untoldHandles_.insert(handle);
            droppedUnder_.insert(handle);
          }
        }
      }
      Count(recorded->second.state, -1);
      files_.erase(recorded);
      record_.RemoveFile(file);
    }
  }
  UpdateGate();
  return true;
}

void LockedChanges::DropMake(uint64_t number) {
  const auto found = makes_.find(number);
  if (found == makes_.end() || found->second.state != State::Lost || found->second.underWay) {
    return;
  }
  // Copies: the map may change while the stores look and drop.
  const LockedWritesRecord::Made made = found->second.made;
  const bool former = found->second.former;
  const uint64_t handle = found->second.handle;
  const Version committedAt = found->second.committedAt;
  // Only what is not at the hub: what the synchronisation sent went to the
  // hub while the lock was still this node's, and stands, whatever the node
  // changed of the made entry since (a change no lock covered goes up as
  // usual; one under a lost lock of the file goes with that file's drop).
  if (!former && !committedAt.IsNil() && committedAt <= stores_.PushedUpTo()) {
    Settle(number);
    return;
  }
  if (!stores_.HoldsUnsent(NamesOf(made.entry))) {
    Settle(number);
    return;
  }
  // What a former run sent counts as unsent until the store has heard from
  // the hub how far the node's commits got there (a start with the hub out
  // of reach): dropped now, a make that stands at the hub would be taken
  // back here and its file refused to every handle. The drop waits.
  if (former && !stores_.KnowsWhatReachedTheHub()) {
    ORVIK_THROW(TransportException("Which of a former run's changes reached the hub is not known yet"), made.lock);
  }
  stores_.DropUnsent(made.entry);
  if (made.entry.kind == MadeEntry::Kind::Make && !made.entry.node.IsNil()) {
    droppedNodes_.insert(made.entry.node);
    if (!former) {
      untoldNodes_.insert(made.entry.node);
    }
  } else if (!former && lost_.contains(handle)) {
    untoldHandles_.insert(handle);
    droppedUnder_.insert(handle);
  } else if (!former) {
    ++untoldMakes_;
  }
  if (const auto still = makes_.find(number); still != makes_.end() && still->second.state == State::Lost) {
    Count(still->second.state, -1);
    makes_.erase(still);
    record_.RemoveMake(number);
  }
}

void LockedChanges::Settle(uint64_t number) {
  const auto found = makes_.find(number);
  if (found == makes_.end()) {
    return;
  }
  const MadeEntry made = found->second.made.entry;
  Count(found->second.state, -1);
  makes_.erase(found);
  record_.RemoveMake(number);
  UpdateGate();
  // What the deleted file owned was kept until the hub held the delete, so
  // that a drop of the delete found it whole.
  if (made.kind == MadeEntry::Kind::Delete) {
    stores_.Release(made);
  }
}

void LockedChanges::StampMakes() {
  std::vector<uint64_t> unstamped;
  for (const auto& [number, make] : makes_) {
    if (make.state == State::Held && !make.underWay && !make.former && make.committedAt.IsNil()) {
      unstamped.push_back(number);
    }
  }
  if (unstamped.empty()) {
    return;
  }
  // Each of them is made (no longer under way): its records lie at or
  // before the store's time read now.
  const Version now = stores_.CommitTime();
  for (const uint64_t number : unstamped) {
    if (const auto found = makes_.find(number); found != makes_.end() && found->second.committedAt.IsNil()) {
      found->second.committedAt = now;
    }
  }
}

bool LockedChanges::SettleMakesOf(const std::optional<FileId>& lock, size_t most) {
  std::vector<uint64_t> candidates;
  for (const auto& [number, make] : makes_) {
    if (candidates.size() == most) {
      break;
    }
    if (!lock || make.made.lock == *lock) {
      candidates.push_back(number);
    }
  }
  if (candidates.empty()) {
    return true;
  }
  // One look at how far the pushes came settles every make stamped at or
  // before it. Only a former run's makes are looked for among what stays
  // unsent.
  StampMakes();
  const Version pushed = stores_.PushedUpTo();
  bool allAtHub = true;
  for (const uint64_t number : candidates) {
    const auto found = makes_.find(number);
    if (found == makes_.end()) {
      continue;
    }
    if (found->second.underWay || found->second.state != State::Held) {
      allAtHub = false;
      continue;
    }
    if (!found->second.former) {
      if (!found->second.committedAt.IsNil() && found->second.committedAt <= pushed) {
        Settle(number);
      } else {
        allAtHub = false;
      }
      continue;
    }
    // A copy: the check awaits the metadata store.
    const MadeEntry made = NamesOf(found->second.made.entry);
    if (stores_.HoldsUnsent(made)) {
      allAtHub = false;
      continue;
    }
    const auto still = makes_.find(number);
    if (still != makes_.end() && still->second.state == State::Held && !still->second.underWay) {
      Settle(number);
    }
  }
  return allAtHub;
}

bool LockedChanges::KeepsTrying(int pass, std::chrono::steady_clock::time_point began) const {
  if (pass < kLeastPasses) {
    return true;
  }
  // Without the hub a pass sends nothing, and the lease is no longer sure.
  return connected_ && (lease_ == nullptr || lease_->Trusted()) &&
         std::chrono::steady_clock::now() - began < kBarrierPatience;
}

void LockedChanges::PauseBetweenPasses(int pass) {
  if (pass < 2) {
    return;
  }
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pause(0, std::min<int64_t>(kLongestPassPauseMs, 5 * pass));
  stores_.Pause(std::chrono::milliseconds(pause(random)));
}

void LockedChanges::DropBeforePush(const FileId& file) {
  if (Drop()) {
    return;
  }
  // The gate refuses every push until the drop commits: what this road
  // would have pushed goes with that drop, as the road's failure says.
  if (const auto recorded = files_.find(file); recorded != files_.end()) {
    SetState(recorded->second.state, State::Lost);
    UpdateGate();
  }
  ORVIK_THROW(LockLostException(kLockedChangeUnsentText), "What lost file locks left could not be dropped", file);
}

void LockedChanges::Forget(const FileId& file, uint64_t changes) {
  const auto recorded = files_.find(file);
  if (recorded == files_.end() || recorded->second.state != State::Held || recorded->second.changes != changes) {
    return;
  }
  Count(recorded->second.state, -1);
  files_.erase(recorded);
  record_.RemoveFile(file);
  UpdateGate();
}

bool LockedChanges::Holds(State state) const { return (state == State::Held ? heldCount_ : lostCount_) != 0; }

void LockedChanges::Count(State state, int64_t by) { (state == State::Held ? heldCount_ : lostCount_) += by; }

void LockedChanges::SetState(State& state, State to) {
  Count(state, -1);
  state = to;
  Count(to, 1);
}

LockedChanges::File& LockedChanges::FileOf(const FileId& file) {
  const auto [found, added] = files_.try_emplace(file);
  if (added) {
    Count(found->second.state, 1);
  }
  return found->second;
}

void LockedChanges::UpdateGate() {
  if (gate_ != nullptr) {
    gate_->Set(Holds(State::Held), Holds(State::Lost));
  }
}

void LockedChanges::ThrowLost(const FileId& file) const { ORVIK_THROW(LockLostException(kLockLostText), file); }

void LockedChanges::ThrowLostHandle(const FileContext& context) {
  untoldHandles_.erase(context.handle);
  ThrowLost(context.fileId);
}
