#include "FileSystem/Locking/ClientLockKeeper.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

namespace {

// The give-back of what the hub may hold of `lock` beyond the table: named
// from the strongest level. The node cannot know what the hub joined a late
// grant with (a ProtectedRead granted beside a ConcurrentWrite it held then
// leaves ProtectedWrite there, above both), and the hub keeps a lock that a
// give-back names lower than it holds, taking it for a release overtaken by
// a later grant. What the node holds knowingly is in the table, or under way
// in a call holding the file's mutex, which these give-backs wait for.
SerializableClientLock2::Data GiveBack(const ClientLock& lock) {
  return SerializableClientLock2::Data{lock, KeyRangeLocking::LockType::Exclusive};
}

}  // namespace

ClientLockState::ClientLockState(KeyRangeLocking::LockType level, bool noLinger, Clock::time_point now)
    : level(level), lingerSince(now), lingering(!noLinger), grantedAt(now) {}

void ClientLockState::Touch(Clock::time_point now) {
  ++useCount;
  if (lingering) {
    lingerSince = now;
  }
}

void ClientLockState::MarkOfInterest() {
  lingering = false;
  ofInterest = true;
  contended = true;
}

ClientLockKeeper::ClientLockKeeper(ResumableActor* owner, ActorRef metaStore, ActorRef procTarget, NodeId node,
                                   TimeSourcePtr time, Clock::duration leaseTrust)
    : owner_(owner),
      metaStore_(std::move(metaStore)),
      procTarget_(std::move(procTarget)),
      fileMutexes_(owner),
      nodeId_(node),
      time_(OrRealTime(std::move(time))),
      leaseTrust_(leaseTrust),
      lease_(std::make_shared<FileLockLease>(time_)) {}

void ClientLockKeeper::SetLeaseTrust(Clock::duration leaseTrust) {
  leaseTrust_ = leaseTrust;
  TrustLease();
}

void ClientLockKeeper::NoteRenewed(Clock::time_point sentAt) {
  if (!renewedAt_ || *renewedAt_ < sentAt) {
    renewedAt_ = sentAt;
    TrustLease();
  }
}

bool ClientLockKeeper::LeaseRunning() const {
  return renewedAt_ && leaseTrust_ > Clock::duration::zero() && Now() <= *renewedAt_ + leaseTrust_;
}

void ClientLockKeeper::TrustLease() {
  // The file-system actor reads the lease before it acts under a lock, and
  // learns which handles a drop took only once LocksLost reaches it: a
  // renewal heard in between would make those handles, and what they wrote,
  // look as if their locks were kept.
  if (leaseTrust_ <= Clock::duration::zero()) {
    lease_->Distrust();
  } else if (renewedAt_ && dropsUnheard_ == 0) {
    lease_->TrustUntil(*renewedAt_ + leaseTrust_);
  }
}

void ClientLockKeeper::BeginRelease(const ClientLock& lock) {
  releasing_.emplace(lock, std::make_shared<ActorEvent>(owner_, false));
}

void ClientLockKeeper::EndRelease(const ClientLock& lock) {
  const auto it = releasing_.find(lock);
  if (it == releasing_.end()) {
    return;
  }
  const std::shared_ptr<ActorEvent> answered = it->second;
  releasing_.erase(it);
  answered->Set();
}

void ClientLockKeeper::NoteOwed(const std::vector<SerializableClientLock2::Data>& items) {
  const Clock::time_point now = Now();
  for (const SerializableClientLock2::Data& item : items) {
    unsettled_.push_back(Unsettled{item.lock, item.lockType, now});
  }
}

void ClientLockKeeper::DropUntrustedLocks() {
  if (LeaseRunning()) {
    return;
  }
  if (clientLocks_.empty()) {
    // Nothing to drop, but the lease ran out all the same: a lock call under
    // way, whose grant the table does not hold yet, keeps nothing of it, as
    // the hub's collector may hand it on; a later renewal does not mend the
    // gap.
    if (renewedAt_) {
      ++drops_;
      renewedAt_.reset();
      lease_->Distrust();
    }
    return;
  }
  std::vector<FileId> lost;
  for (const auto& [lock, entry] : clientLocks_) {
    if (appLocks_.GetPrivilegeLevel(lock) != LockType::Nil) {
      lost.push_back(lock.fileId);
    }
  }
  // A file's whole-file lock and its ranges come apart in the table's order.
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  ORVIK_LOG_WARNING(logger_, "No renewal of the file locks was heard for too long: dropping "
                                 << clientLocks_.size() << " client locks, " << lost.size()
                                 << " files with open handles lost theirs");
  // What the handles hold goes with the client locks under it: kept, a
  // handle would count as holding a lock the hub may have handed on, and a
  // later lock of the file would be raised to it.
  std::vector<uint64_t> handles;
  for (const auto& held : appLocks_.ListLockedRanges()) {
    if (lostHandles_.insert(held.first.owner.lockId).second) {
      handles.push_back(held.first.owner.lockId);
    }
  }
  // Also the files of handles whose ranges match no client lock exactly (a
  // read over their own write).
  for (const auto& held : appLocks_.ListLockedRanges()) {
    lost.push_back(FileLockKeys::GetFileId(held.first.Start()));
  }
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  appLocks_.Unlock(nodeId_);
  // Blocked files are free again with their entries' guards.
  clientLocks_.clear();
  ++drops_;
  owesHubUnlock_ = true;
  renewedAt_.reset();
  lease_->Distrust();
  // Renewals and grants may come while the file system is told: the lease
  // it reads stays distrusted until it has heard.
  ++dropsUnheard_;
  const ScopedAction heard([this] {
    --dropsUnheard_;
    TrustLease();
  });
  // Also without open handles: what a closed handle wrote under a lock the
  // table still held may not have reached the hub (its close failed).
  try {
    SyncCall(Priority(), fileSystem_.lock(), &FileSystemInternal::LocksLost, lost, handles);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Could not tell the file system of the lost file locks: " << e.what());
  }
}

void ClientLockKeeper::SettleWithHub(const std::set<FileId>& own) {
  if (owesHubUnlock_) {
    const uint64_t drops = drops_;
    SyncCall(Priority(), procTarget_, &SyncStore::InvokeStageProc,
             FileLockingProcCalls::ForNode(FileLockingProcedures::kUnlockHost, nodeId_));
    // A drop while the call was out owes one more, sent after what it drops.
    if (drops == drops_) {
      owesHubUnlock_ = false;
    }
  }
  ReleaseUnsettled(own);
}

bool ClientLockKeeper::AwaitsLateGrants() const {
  const Clock::time_point now = Now();
  return std::any_of(unsettled_.begin(), unsettled_.end(),
                     [now](const Unsettled& item) { return now < item.settleAfter; });
}

void ClientLockKeeper::GiveBackListedGrants(const std::set<FileId>& listed) {
  const Clock::time_point now = Now();
  std::set<FileId> files;
  for (const Unsettled& item : unsettled_) {
    if (now < item.settleAfter && listed.contains(item.lock.fileId)) {
      files.insert(item.lock.fileId);
    }
  }
  std::vector<std::shared_ptr<MutexMapGuard>> guards;
  std::vector<SerializableClientLock2::Data> released;
  std::set<FileId> settled;
  for (const FileId& file : files) {
    if (fileMutexes_.Find(file)) {
      // A lock call of the file under way may be what the listing shows
      // before the table holds it; the next renewal looks again, rather
      // than this one parking behind it for as long as the hub waits.
      continue;
    }
    // Lock calls of the file that come meanwhile wait until the hub has it.
    guards.push_back(MutexMapGuard::Lock(&fileMutexes_, file));
    // What the table holds of the file may be what the hub lists: the
    // hub's longest wait decides, as for any failed call.
    if (HoldsAnyLockOf(file)) {
      continue;
    }
    size_t pending = 0;
    for (const Unsettled& item : unsettled_) {
      if (item.lock.fileId == file) {
        released.push_back(GiveBack(item.lock));
        pending += now < item.settleAfter ? 1 : 0;
      }
    }
    // With one call of the file still out, the listing shows what that call
    // was granted, and the give-back settles it. With several, the listing
    // may show one of them while another is still in line: they all stay
    // owed, and each later grant shows in a later listing.
    if (pending == 1) {
      settled.insert(file);
    }
  }
  if (released.empty()) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Giving back " << released.size() << " locks the hub granted failed lock calls");
  // Kept, they would have the renewals list the hub's locks until the hub's
  // longest wait is over, and be given back once more then. Taken out
  // before the call: what an abandoned call of the file adds while it is
  // out is owed still.
  std::vector<Unsettled> taken;
  for (auto it = unsettled_.begin(); it != unsettled_.end();) {
    if (settled.contains(it->lock.fileId)) {
      taken.push_back(*it);
      it = unsettled_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    for (const ProcParams& call : FileLockingProcCalls::UnlockFilesExact(nodeId_, released)) {
      SyncCall(Priority(), procTarget_, &SyncStore::InvokeStageProc, call);
    }
  } catch (...) {
    unsettled_.insert(unsettled_.end(), taken.begin(), taken.end());
    throw;
  }
}

void ClientLockKeeper::ReleaseUnsettled(const std::set<FileId>& own) {
  const Clock::time_point now = Now();
  std::vector<Unsettled> due;
  std::map<FileId, std::shared_ptr<MutexMapGuard>> guards;
  for (auto it = unsettled_.begin(); it != unsettled_.end();) {
    const FileId& file = it->lock.fileId;
    // A lock call of the file under way may hold the hub's grant of this
    // very lock before the table does (it awaits the fetch or the cache's
    // invalidation): given back now, the hub would hand the file to other
    // nodes while that call answers success. Owed still, it is looked at
    // again once that call has stored what it got.
    if (it->settleAfter > now || (!own.contains(file) && !guards.contains(file) && fileMutexes_.Find(file))) {
      ++it;
      continue;
    }
    if (!own.contains(file) && !guards.contains(file)) {
      // Lock calls of the file that come meanwhile wait until the hub has
      // the give-back.
      guards.emplace(file, MutexMapGuard::Lock(&fileMutexes_, file));
    }
    due.push_back(*it);
    it = unsettled_.erase(it);
  }
  // What the table holds at the level asked was granted again since: the
  // node holds it knowingly, and lets it go in its own time. Held lower,
  // the hub is lowered back to it; not held, given back.
  // Levels are compared by what they keep out, not by their numbers: a
  // ProtectedRead held beside a ConcurrentWrite asked is neither above nor
  // below it, and the hub then holds what covers both, or more.
  std::vector<SerializableClientLock2::Data> released;
  std::map<LockType, std::vector<SerializableClientLock2::Data>> lowered;
  for (const Unsettled& item : due) {
    const auto held = clientLocks_.find(item.lock);
    if (held == clientLocks_.end()) {
      released.push_back(GiveBack(item.lock));
    } else if (!KeyRangeLocking::Covers(held->second.level, item.asked)) {
      lowered[held->second.level].push_back(GiveBack(item.lock));
    }
  }
  try {
    if (!released.empty()) {
      ORVIK_LOG_DEBUG(logger_, "Giving back " << released.size() << " locks a failed lock call may have got");
      for (const ProcParams& call : FileLockingProcCalls::UnlockFilesExact(nodeId_, released)) {
        SyncCall(Priority(), procTarget_, &SyncStore::InvokeStageProc, call);
      }
      released.clear();
    }
    while (!lowered.empty()) {
      const auto& [level, items] = *lowered.begin();
      for (const ProcParams& call : FileLockingProcCalls::DemoteFileLocksExact(nodeId_, items, level)) {
        SyncCall(Priority(), procTarget_, &SyncStore::InvokeStageProc, call);
      }
      lowered.erase(lowered.begin());
    }
  } catch (...) {
    // Owed still: the next settling sends it again.
    for (const SerializableClientLock2::Data& item : released) {
      unsettled_.push_back(Unsettled{item.lock, item.lockType, now});
    }
    for (const auto& [level, items] : lowered) {
      for (const SerializableClientLock2::Data& item : items) {
        unsettled_.push_back(Unsettled{item.lock, item.lockType, now});
      }
    }
    throw;
  }
}

int8_t ClientLockKeeper::Priority() const { return owner_->GetCurrentPriority(); }

void ClientLockKeeper::RegisterFetchProc() const {
  MetaStoreProcControl::Procedure body = [](MetaStoreProcContext* context, const ProcParams& params) {
    const RemoteMetaStoreProcResult forwarded = context->InvokeRemoteProc(params);
    Tuple result;
    result.Append(TupleElement(forwarded.flag));
    result.Append(TupleElement(ConstTuple(forwarded.value.GetRange())));
    context->SetResult(result);
  };
  SyncCall(0, metaStore_, &MetaStoreProcControl::RegisterProcedure,
           std::string(FileLockingProcedures::kFetchLockedFiles), std::move(body));
}

bool ClientLockKeeper::HoldsAnyLockOf(const FileId& file) const {
  bool held = false;
  ForEachLockOf(file, [&held](const ClientLock&, const ClientLockState&) { held = true; });
  return held;
}

bool ClientLockKeeper::IsCovered(const ClientLock& lock, LockType level) const {
  const auto it = clientLocks_.find(lock);
  return it != clientLocks_.end() && KeyRangeLocking::Covers(it->second.level, level);
}

std::vector<ClientLockKeeper::Granted> ClientLockKeeper::BuildPrelocks(const ClientLock& lock, LockType level,
                                                                       const PrelockListGen::Func& prelock) {
  std::vector<Granted> prelocks;
  if (!prelock) {
    return prelocks;
  }
  const PrelockListGen::FilePrelockList files = prelock(fileSystem_.lock(), lock.fileId);
  for (const FileId& file : files) {
    if (prelocks.size() >= FileLockingProcCalls::kMaxPrelocks) {
      break;
    }
    const ClientLock whole{file, std::nullopt};
    // A file another operation holds or waits for is left out: prelocking
    // never waits, so two operations cannot block each other through it.
    if (IsCovered(whole, level) || fileMutexes_.Find(file) || releasing_.contains(whole)) {
      continue;
    }
    prelocks.push_back(Granted{whole, MutexMapGuard::Lock(&fileMutexes_, file)});
  }
  return prelocks;
}

bool ClientLockKeeper::TryFetchData(const std::vector<FileId>& files) const {
  bool conflicts = false;
  try {
    for (const ProcParams& call : FileLockingProcCalls::FetchLockedFiles(files)) {
      const MetaStoreProcResult result = SyncCall(Priority(), metaStore_, &MetaStoreBase::InvokeProc, call);
      conflicts = ConstTuple(result.value.GetRange()).Get(0).ScalarAsUint64() != 0 || conflicts;
    }
  } catch (...) {
    return false;
  }
  if (!conflicts) {
    return true;
  }
  ORVIK_LOG_WARNING(logger_, "Conflicts detected while trying to lock "
                                 << ". Reject lock request.");
  ORVIK_THROW(LockingException("Conflicts detected"));
}

std::vector<FileId> ClientLockKeeper::FilesToBringCurrent(const std::vector<FileId>& files) const {
  std::vector<FileId> current;
  try {
    current = SyncCall(Priority(), fileSystem_.lock(), &FileSystemInternal::FilesTheHubMayHold, files);
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(logger_,
                    "Every granted file is fetched: the file system cannot tell which need it: " << e.what());
    return files;
  }
  if (!current.empty() && current.front() != files.front()) {
    return files;
  }
  return current;
}

void ClientLockKeeper::StoreGranted(const std::vector<Granted>& granted, const ClientLock& mainLock, LockType level,
                                    FileLocking::Hint hint, bool fetchOk) {
  for (const Granted& entry : granted) {
    const bool noLinger = hint == 1 && entry.lock == mainLock;
    auto it = clientLocks_.find(entry.lock);
    if (it != clientLocks_.end()) {
      // The hub keeps what covers both the node's lock and the new level:
      // the lock may still be held at the old level by a handle.
      const LockType joined = KeyRangeLocking::Join(it->second.level, level);
      ORVIK_LOG_TRACE(logger_, "PromoteClientLock " << entry.lock << " " << joined);
      it->second.level = joined;
      if (joined != level) {
        // More than was asked keeps other nodes out for nothing once no
        // handle needs the old level: the next pass lowers it, without the
        // lock's lingering time.
        it->second.StopLingering();
      }
      if (noLinger) {
        it->second.StopLingering();
      }
      it->second.Touch(time_->SteadyNow());
      it->second.grantedAt = time_->SteadyNow();
    } else {
      ORVIK_LOG_TRACE(logger_, "InsertClientLock " << entry.lock << " " << level);
      it = clientLocks_.emplace(entry.lock, ClientLockState(level, noLinger, time_->SteadyNow())).first;
    }
    if (!fetchOk) {
      // The file stays blocked until the release pass gives the lock back.
      it->second.heldGuard = entry.guard;
      it->second.MarkOfInterest();
    }
  }
}

void ClientLockKeeper::NoteUnsettled(const std::vector<ClientLock>& asked, LockType level,
                                     Clock::time_point sentAt) {
  for (const ClientLock& item : asked) {
    unsettled_.push_back(Unsettled{item, level, sentAt + kHubLockWait});
  }
}

std::optional<StageProcResult> ClientLockKeeper::AskLockFiles(ProcParams params, const std::stop_token& withdrawal,
                                                              const std::vector<ClientLock>& asked, LockType level,
                                                              Clock::time_point sentAt) {
  if (!withdrawal.stop_possible()) {
    return SyncCall(Priority(), procTarget_, &SyncStore::InvokeStageProc, std::move(params));
  }
  const std::shared_ptr<Future<StageProcResult>> answer =
      MakeQueryCall(*owner_, Priority(), procTarget_, &SyncStore::InvokeStageProc, std::move(params));
  if (AwaitFutureUnlessStopped(*owner_, answer, withdrawal)) {
    return answer->Get(*owner_);
  }
  // The hub may go on with the call for minutes (a blocking lock waits in
  // its retries and in line); its caller must not.
  ORVIK_LOG_DEBUG(logger_, "LockFiles for " << asked.front() << " withdrawn; what it gets is given back");
  answer->Then(
      [this, asked, level, sentAt](FutureMessage* future) { SettleAbandoned(*future, asked, level, sentAt); });
  return std::nullopt;
}

void ClientLockKeeper::SettleAbandoned(FutureMessage& answer, const std::vector<ClientLock>& asked, LockType level,
                                       Clock::time_point sentAt) {
  std::optional<FileLockingProcCalls::LockFilesAnswer> parsed;
  try {
    parsed = FileLockingProcCalls::ParseLockFiles(static_cast<Future<StageProcResult>&>(answer).Get(*owner_).value);
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(logger_, "Withdrawn LockFiles for " << asked.front() << " failed: " << e.what());
  }
  if (!parsed) {
    // Failed on the way: the hub may still grant it, as a call that timed
    // out.
    NoteUnsettled(asked, level, sentAt);
    return;
  }
  const Clock::time_point now = Now();
  size_t granted = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    const bool got = i == 0 ? parsed->granted : i - 1 < parsed->prelocks.size() && parsed->prelocks[i - 1];
    if (got) {
      // Due at once: the hub has answered, it grants nothing more for it.
      unsettled_.push_back(Unsettled{asked[i], level, now});
      ++granted;
    }
  }
  if (granted == 0) {
    return;
  }
  try {
    // Behind any lock call of the file under way, so that what that call
    // is granted is in the table before this one's is given back.
    const auto guard = MutexMapGuard::Lock(&fileMutexes_, asked.front().fileId);
    SettleWithHub({asked.front().fileId});
  } catch (const std::exception& e) {
    // Owed still: the next renewal settles it.
    ORVIK_LOG_WARNING(logger_, "Could not give back what the withdrawn LockFiles for "
                                   << asked.front() << " was granted: " << e.what());
    return;
  }
  ORVIK_LOG_DEBUG(
      logger_, "Gave back " << granted << " locks the withdrawn LockFiles for " << asked.front() << " was granted");
}

bool ClientLockKeeper::KeepsGrantAfterWaits(const std::vector<Granted>& granted, const ClientLock& lock,
                                            LockType level, uint64_t drops) {
  // The fetch and the invalidation let time pass and other calls run: a lease
  // that ran out meanwhile may have been taken back by the hub's collector,
  // and the grant handed on to another node. The table may have been empty
  // all along, so that no drop counted it.
  DropUntrustedLocks();
  // Nor is a grant kept while the file-system actor has not yet heard of a
  // drop: it reads the lease, which stays distrusted until then, and would
  // take the new lock for one that went with the drop.
  if (drops == drops_ && LeaseRunning() && dropsUnheard_ == 0) {
    return true;
  }
  ORVIK_LOG_WARNING(logger_, "The lease ran out while the lock of "
                                 << lock << " fetched its data or invalidated its cache: given back");
  // Given back exactly, and at once: what else the hub holds for the node
  // may be a later call's knowing grant.
  const Clock::time_point now = Now();
  for (const Granted& entry : granted) {
    unsettled_.push_back(Unsettled{entry.lock, level, now});
  }
  return false;
}

void ClientLockKeeper::GiveBackAtOnce(const std::vector<Granted>& granted, LockType level) {
  const Clock::time_point now = Now();
  std::set<FileId> own;
  for (const Granted& entry : granted) {
    unsettled_.push_back(Unsettled{entry.lock, level, now});
    own.insert(entry.lock.fileId);
  }
  ORVIK_LOG_WARNING(logger_,
                    "Giving back " << granted.size() << " locks whose cached contents could not be dropped");
  try {
    // The caller holds the files' mutexes: no lock call of them comes
    // between the give-back and the table.
    ReleaseUnsettled(own);
  } catch (const std::exception& e) {
    // Owed still: the next settling sends it again.
    ORVIK_LOG_WARNING(logger_, "Could not give the locks back at once: " << e.what());
  }
}

bool ClientLockKeeper::EnsureClientLock(const ClientLock& lock, LockType level, const PrelockListGen::Func& prelock,
                                        FileLocking::Hint hint, const std::shared_ptr<MutexMapGuard>& guard,
                                        WaitType wait, const std::stop_token& withdrawal) {
  // Asked of the hub while the pass's release of it is out, the release
  // could reach the hub after the grant and take it.
  for (auto it = releasing_.find(lock); it != releasing_.end(); it = releasing_.find(lock)) {
    const std::shared_ptr<ActorEvent> answered = it->second;
    answered->Await();
  }
  DropUntrustedLocks();
  if (leaseTrust_ <= Clock::duration::zero()) {
    // The hub's collector waits less than the node can honour: a grant would
    // be the node's for no time at all.
    ORVIK_LOG_DEBUG(logger_, "EnsureClientLock for " << lock << " refused: no lock can be trusted");
    return false;
  }
  // A range's ProtectedRead does not cover a ConcurrentWrite: kept, the hub
  // would let other nodes read the bytes while this one writes them.
  if (const auto it = clientLocks_.find(lock);
      it != clientLocks_.end() && KeyRangeLocking::Covers(it->second.level, level)) {
    it->second.Touch(time_->SteadyNow());
    if (hint == 1) {
      it->second.StopLingering();
    }
    return true;
  }
  std::vector<Granted> prelocks = BuildPrelocks(lock, level, prelock);
  std::vector<ClientLock> prelockLocks;
  prelockLocks.reserve(prelocks.size());
  for (const Granted& entry : prelocks) {
    prelockLocks.push_back(entry.lock);
  }
  // What the hub still holds for the node's dropped locks goes first: an
  // "UnlockHost" after this call would take its grants too.
  std::set<FileId> own{lock.fileId};
  for (const Granted& entry : prelocks) {
    own.insert(entry.lock.fileId);
  }
  SettleWithHub(own);
  ORVIK_LOG_DEBUG(logger_, "InvokeLockFilesProc " << lock << " lockType " << level << " prelockList size "
                                                  << prelockLocks.size());
  const uint64_t drops = drops_;
  const Clock::time_point sentAt = Now();
  std::vector<ClientLock> asked{lock};
  asked.insert(asked.end(), prelockLocks.begin(), prelockLocks.end());
  for (const ClientLock& item : asked) {
    asked_.insert(item);
  }
  const ScopedAction answered([this, &asked] {
    for (const ClientLock& item : asked) {
      asked_.erase(asked_.find(item));
    }
  });
  if (asking_) {
    asking_();
  }
  std::optional<StageProcResult> result;
  try {
    result = AskLockFiles(FileLockingProcCalls::LockFiles(lock, prelockLocks, nodeId_, level, wait), withdrawal,
                          asked, level, sentAt);
  } catch (...) {
    // A call that timed out or lost its connection may still be waiting in
    // line at the hub and be granted there: nobody here would know of the
    // lock, and it would keep other nodes out for as long as this node
    // renews. Once the hub has given up on it, it is given back.
    NoteUnsettled(asked, level, sentAt);
    throw;
  }
  if (!result) {
    return false;
  }
  FileLockingProcCalls::LockFilesAnswer answer = FileLockingProcCalls::ParseLockFiles(result->value);
  const bool anyGranted =
      answer.granted || std::find(answer.prelocks.begin(), answer.prelocks.end(), true) != answer.prelocks.end();
  if (anyGranted && drops != drops_) {
    // The locks were dropped while the call was out: the hub may have
    // granted after the drop's "UnlockHost", and nothing of this grant is
    // kept. It is given back exactly: another "UnlockHost" would also take
    // what a later call was granted knowingly since the drop.
    ORVIK_LOG_WARNING(logger_, "Locks granted for " << lock << " while the node's locks were dropped: given back");
    const Clock::time_point now = Now();
    for (size_t i = 0; i < asked.size(); ++i) {
      if (i == 0 ? answer.granted : i - 1 < answer.prelocks.size() && answer.prelocks[i - 1]) {
        unsettled_.push_back(Unsettled{asked[i], level, now});
      }
    }
    return false;
  }
  if (anyGranted) {
    // The hub renews every lock of a node that it grants one.
    NoteRenewed(sentAt);
  }

  std::vector<Granted> granted;
  if (answer.granted) {
    granted.push_back(Granted{lock, guard});
  }
  for (size_t i = 0; i < prelocks.size(); ++i) {
    if (i < answer.prelocks.size() && answer.prelocks[i]) {
      granted.push_back(std::move(prelocks[i]));
    }
  }
  // Refused siblings are free again.
  prelocks.clear();
  if (granted.empty()) {
    ORVIK_LOG_DEBUG(logger_, "EnsureClientLock for " << lock << " result "
                                                     << "fail");
    return false;
  }

  bool fetchOk = false;
  std::exception_ptr invalidationFailure;
  std::vector<FileId> files;
  files.reserve(granted.size());
  for (const Granted& entry : granted) {
    files.push_back(entry.lock.fileId);
  }
  try {
    // Asked once the hub has granted the locks: what no push of the node
    // carried before is known to no other node, nor anything under it.
    const std::vector<FileId> current = FilesToBringCurrent(files);
    fetchOk = current.empty() || TryFetchData(current);
    if (fetchOk && !current.empty()) {
      ORVIK_LOG_TRACE(logger_, "AwaitInvalidateCache begin");
      try {
        SyncCall(Priority(), fileSystem_.lock(), &FileSystemInternal::InvalidateCache, current);
      } catch (const std::exception& e) {
        ORVIK_LOG_ERROR(logger_, "Locking file failed during cache invalidation ! Reason: " << e.what());
        invalidationFailure = std::current_exception();
      }
      ORVIK_LOG_TRACE(logger_, "AwaitInvalidateCache end");
    }
  } catch (...) {
    if (KeepsGrantAfterWaits(granted, lock, level, drops)) {
      StoreGranted(granted, lock, level, hint, fetchOk);
    }
    throw;
  }
  if (invalidationFailure) {
    // The files may still have pages of blocks the previous holder
    // rewrote: a holder would read them under the lock and write them back
    // over that holder's data. Nothing of the grant is kept, and the caller
    // meets the failure.
    GiveBackAtOnce(granted, level);
    std::rethrow_exception(invalidationFailure);
  }
  if (!KeepsGrantAfterWaits(granted, lock, level, drops)) {
    return false;
  }
  StoreGranted(granted, lock, level, hint, fetchOk);
  const bool success = fetchOk && answer.granted;
  ORVIK_LOG_DEBUG(logger_, "EnsureClientLock for " << lock << " result " << (success ? "success" : "fail"));
  return success;
}
