#include "FileSystem/Locking/FileLockingClient.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Locking/FileLockingGCSettings.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

namespace {

using KeyRangeLocking::LockType;

const char* Result(bool success) { return success ? "success" : "fail"; }

ClientLock RangeLock(const FileId& file, uint64_t offset, uint64_t length) {
  return ClientLock{file, ClientLock::Range{offset, LastByteOfRange(offset, length)}};
}

}  // namespace

FileLockingClient::Timing FileLockingClient::Timing::Real() {
  Timing timing;
  timing.awaitDelay = [](ResumableActor& actor, std::chrono::milliseconds delay) {
    actor.AwaitDelay(delay.count());
  };
  return timing;
}

FileLockingClient::FileLockingClient(ActorRef metaStore, ActorRef procTarget, NodeId node, Timing timing)
    : timing_(std::move(timing)),
      keeper_(this, std::move(metaStore), procTarget, node, timing_.time, timing_.leaseTrust),
      procTarget_(std::move(procTarget)),
      releaseEvent_(this, false) {
  keeper_.RegisterFetchProc();
  // While a lock call waits at the hub, the release pass lets go of what
  // the node cannot use meanwhile (CanDecay).
  keeper_.OnAskingHub([this] { releaseEvent_.Set(); });
}

FileLockingClient::~FileLockingClient() = default;

ActorRef FileLockingClient::Self() { return GetSelf().lock(); }

void FileLockingClient::RefuseLostHandle(const FileHandle& handle) const {
  if (keeper_.HasLost(handle.handle)) {
    ORVIK_THROW(LockLostException(kLockLostText), handle.fileId);
  }
}

KeyRangeLocking::LockOwner FileLockingClient::OwnerOf(const FileHandle& handle) const {
  return KeyRangeLocking::LockOwner{keeper_.GetNodeId(), handle.handle};
}

void FileLockingClient::OnStart() {
  CallableActor::OnStart();
  static_cast<void>(
      MakeQueryCall(*this, GetCurrentPriority(), Self(), &FileLockingInternal::TriggerReleaseClientLocks));
  static_cast<void>(
      MakeQueryCall(*this, GetCurrentPriority(), Self(), &FileLockingInternal::ReleaseClientLocksLoop));
  try {
    RenewLockAndSchedule();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Renewing file locks failed: " << e.what());
  }
  ReadSettings();
}

void FileLockingClient::OnStop() {
  stopping_ = true;
  releaseEvent_.Set();
  CallableActor::OnStop();
}

void FileLockingClient::ReadSettings() {
  // Without the configuration actor the defaults stand, so that blocking
  // locks always have a deadline.
  const ActorRef config = FindActor("ClientConfigManager");
  if (!config) {
    return;
  }
  try {
    const Config::Setting setting =
        AwaitCall(*this, GetCurrentPriority(), config, &ConfigManagerBase::GetTargetSetting,
                  std::string("FileSystem"), std::string("IoTimeout"));
    ioTimeoutMs_ = static_cast<int64_t>(setting.GetValue().ScalarAsUint64()) * 1000;
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(logger_,
                      "Could not read FileSystem.IoTimeout, keeping " << ioTimeoutMs_ << " ms: " << e.what());
  }
  try {
    const std::optional<std::chrono::seconds> wait = Config::FileLockingGCTimeout(AwaitCall(
        *this, GetCurrentPriority(), config, &ConfigManagerBase::GetTargetSettings, std::string("FileLockingGC")));
    if (wait) {
      const std::chrono::milliseconds trust = ClientLockKeeper::LeaseTrustFor(*wait);
      keeper_.SetLeaseTrust(trust);
      if (*wait < Config::kFileLockingGCFloor) {
        ORVIK_LOG_ERROR(logger_,
                        "The hub collects file locks after "
                            << wait->count() << " s of silence, below the " << Config::kFileLockingGCFloor.count()
                            << " s a node can honour: "
                            << (trust.count() > 0 ? "they are trusted for only " + std::to_string(trust.count()) +
                                                        " ms after a renewal, and may be lost between renewals"
                                                  : std::string("none is trusted, and no lock is kept")));
      } else {
        ORVIK_LOG_DEBUG(logger_, "The hub collects file locks after "
                                     << wait->count() << " s of silence: they are trusted for " << trust.count()
                                     << " ms after a renewal");
      }
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(logger_,
                      "Could not read the FileLockingGC settings, trusting the file locks for the default "
                      "time after a renewal: "
                          << e.what());
  }
}

// --- Renewal and release -----------------------------------------------------

void FileLockingClient::RenewLockAndSchedule() {
  std::exception_ptr failure;
  try {
    if (!keeper_.GetClientLocks().empty() || keeper_.OwesHub()) {
      RenewLock();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), timing_.renewPeriod.count(), Self(),
                                     &FileLockingInternal::RenewLockAndSchedule));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FileLockingClient::RenewLock() {
  ORVIK_LOG_TRACE(logger_, "RenewLock");
  // A renewal after a silence the hub's collector may have ended the locks
  // in would keep locks that are no longer the node's.
  keeper_.DropUntrustedLocks();
  keeper_.SettleWithHub();
  if (keeper_.AwaitsLateGrants()) {
    std::set<FileId> listed;
    for (const FileLockEntry& entry : ListLocks(ListLocksPolicy{0}).fileLocks) {
      if (entry.owner.nodeId == keeper_.GetNodeId()) {
        listed.insert(entry.fileId);
      }
    }
    keeper_.GiveBackListedGrants(listed);
  }
  const Clock::time_point sentAt = keeper_.Now();
  const StageProcResult result =
      AwaitCall(*this, GetCurrentPriority(), procTarget_, &SyncStore::InvokeStageProc,
                FileLockingProcCalls::ForNode(FileLockingProcedures::kRenewFileLocks, keeper_.GetNodeId()));
  keeper_.NoteRenewed(sentAt);
  // The answer names every file other nodes wait for, not only this node's:
  // files taken in turns, whose locks go early while the node waits at the
  // hub for another (CanDecay), also once held again after a hand-over.
  const Clock::time_point now = timing_.time->SteadyNow();
  std::erase_if(wantedFiles_, [&](const auto& wanted) { return wanted.second + kDecayTime < now; });
  for (const FileId& file : FileLockingProcCalls::ParseRenewFileLocks(result.value)) {
    wantedFiles_[file] = now;
    keeper_.ForEachLockOf(file, [this](const ClientLock& lock, ClientLockState& entry) {
      ORVIK_LOG_TRACE(logger_, "Marking client lock of interest " << lock);
      entry.MarkOfInterest();
      if (CanDecay(lock, entry).first) {
        releaseEvent_.Set();
      }
    });
  }
}

void FileLockingClient::TriggerReleaseClientLocks() {
  releaseEvent_.Set();
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), timing_.releasePeriod.count(), Self(),
                                     &FileLockingInternal::TriggerReleaseClientLocks));
  // Apart from the pass and the renewal, either of which may wait for as
  // long as a store or the hub does not answer: a lapsed lease is seen on
  // time however long they hang.
  keeper_.DropUntrustedLocks();
}

void FileLockingClient::ReleaseClientLocksLoop() {
  while (!shuttingDown_) {
    releaseEvent_.Await();
    if (stopping_) {
      return;
    }
    releaseEvent_.Reset();
    try {
      ReleaseDecayedClientLocksImpl();
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(logger_, "Relase decayed client locks error:" << e.what());
    }
  }
}

void FileLockingClient::ReleaseDecayedClientLocks() { ReleaseDecayedClientLocksImpl(); }

std::pair<bool, LockType> FileLockingClient::CanDecay(const ClientLock& lock, const ClientLockState& entry) const {
  ORVIK_LOG_TRACE(logger_, "Check can decay " << lock);
  if (entry.pinCount > 0) {
    ORVIK_LOG_TRACE(logger_, "Cannot decay: explicitly marked non-decayable " << lock);
    return {false, entry.level};
  }
  const bool handOverDue = timing_.time->SteadyNow() >= entry.grantedAt + timing_.handOverAfter;
  // While the node waits at the hub for another lock, it cannot use one
  // whose hand-over time has passed before that one comes: no handle holding
  // it, it goes without lingering, wanted or not (who wants it hears of it
  // only at its holder's next renewal). Of two programs whose turns each
  // take two locks, the one that handed the first on and waits for it again
  // so lets the second go with it, and the other takes both at once.
  // Only a lock taken in turns, or one of the file the node waits for
  // another range of (two nodes that each keep a range the other asks for
  // would wait for each other until their deadlines): one the node keeps
  // for itself alone (a directory it makes names in, the ids drawn ahead for
  // the directories it makes) lingers as any, or every ask of the hub would
  // send the node's other locks back and have it ask for them again.
  const auto wanted = wantedFiles_.find(lock.fileId);
  const bool takenInTurns =
      entry.contended || (wanted != wantedFiles_.end() && timing_.time->SteadyNow() <= wanted->second + kDecayTime);
  const bool idleWhileWaiting =
      handOverDue && (takenInTurns ? keeper_.AsksForOtherThan(lock) : keeper_.AsksForOtherOfFile(lock));
  if (entry.lingering && timing_.time->SteadyNow() <= entry.lingerSince + kDecayTime && !idleWhileWaiting) {
    ORVIK_LOG_TRACE(logger_, "Cannot decay: decay time not reached " << lock);
    return {false, entry.level};
  }
  // Another node wants it: its turn comes once the lock has been this node's
  // for the hand-over time since the hub granted it. Handed on at the first
  // chance after the renewal that tells, a lock would stay with each node of
  // a pair taking turns for as long as the phases of their renewals say, one
  // of them for most of each round. A lock whose file is blocked for its
  // give-back (its data fetch failed) goes at once.
  if (entry.ofInterest && !entry.heldGuard && !handOverDue) {
    ORVIK_LOG_TRACE(logger_, "Cannot decay: hand-over time not reached " << lock);
    return {false, entry.level};
  }
  const LockType level = keeper_.GetAppLocks().GetPrivilegeLevel(lock);
  // A decay only ever lowers: the handles never hold more than the client
  // lock under them, and where they seem to, the hub was never asked for
  // it.
  if (!KeyRangeLocking::Covers(entry.level, level)) {
    ORVIK_LOG_ERROR(logger_, "Cannot decay: the handles hold " << level << " over the client lock's " << entry.level
                                                               << " " << lock);
    return {false, entry.level};
  }
  if (level != entry.level) {
    ORVIK_LOG_TRACE(logger_, "Can decay " << lock);
    return {true, level};
  }
  ORVIK_LOG_TRACE(logger_, "Cannot decay: privilege level not changed " << lock);
  return {false, entry.level};
}

std::vector<FileLockingClient::DecayCandidate> FileLockingClient::CollectCandidates() const {
  std::vector<DecayCandidate> candidates;
  for (const auto& [lock, entry] : keeper_.GetClientLocks()) {
    // A lock call under way may already hold the hub's grant of a new level
    // for this very lock, before the table does: released or lowered now,
    // the hub would take it from under that call. A call of another lock of
    // the file does not keep this one: it may wait at the hub for another
    // node that waits in turn for this lock.
    if (keeper_.AskedUnderWay(lock)) {
      continue;
    }
    const auto [decays, level] = CanDecay(lock, entry);
    if (decays) {
      candidates.push_back(DecayCandidate{lock, level, static_cast<uint32_t>(entry.useCount)});
    }
  }
  return candidates;
}

void FileLockingClient::ReleaseDecayedClientLocksImpl() {
  // The pass comes twice a second also while a renewal hangs on a hub that
  // does not answer: the handles learn of lost locks in time.
  keeper_.DropUntrustedLocks();
  ClientLockKeeper::ClientLocks& locks = keeper_.GetClientLocks();
  if (locks.empty()) {
    return;
  }
  ORVIK_LOG_TRACE(logger_, "Begin releasing decayed client locks, current client locks count " << locks.size());
  size_t count = 0;
  const ScopedAction endLog(
      [this, &count] { ORVIK_LOG_TRACE(logger_, "End releasing decayed client locks, count: " << count); });
  std::vector<DecayCandidate> candidates = CollectCandidates();
  if (candidates.empty()) {
    return;
  }
  for (const DecayCandidate& candidate : candidates) {
    if (candidate.useCount >= static_cast<uint32_t>(kHotLockUses)) {
      locks.at(candidate.lock).MarkOfInterest();
    }
  }
  ORVIK_LOG_TRACE(logger_, "Start flushing");
  std::vector<FileId> files;
  for (const DecayCandidate& candidate : candidates) {
    files.push_back(candidate.lock.fileId);
  }
  AwaitCall(*this, GetCurrentPriority(), fileSystem_.lock(), &FileSystemInternal::SyncFiles, files);
  ORVIK_LOG_TRACE(logger_, "End flushing");
  count = ReleaseOrDemote(std::move(candidates));
}

size_t FileLockingClient::ReleaseOrDemote(std::vector<DecayCandidate> candidates) {
  std::sort(candidates.begin(), candidates.end());
  std::vector<DecayCandidate> again = CollectCandidates();
  std::sort(again.begin(), again.end());
  std::vector<DecayCandidate> kept;
  std::set_intersection(candidates.begin(), candidates.end(), again.begin(), again.end(), std::back_inserter(kept));

  ClientLockKeeper::ClientLocks& locks = keeper_.GetClientLocks();
  // Lock calls of the locks wait until the hub has answered: a call that
  // found the table's entry gone and asked the hub meanwhile could be
  // overtaken there by this pass's release of the same lock. Where the
  // file's mutex is free, or held by its entries for this pass, the pass
  // holds it; where a lock call of another of the file's locks holds it, the
  // pass does not wait for that call (which may wait at the hub for as long
  // as another node keeps a lock, perhaps for this very one), and lock calls
  // of each lock it gives back wait for the hub's answer instead.
  std::map<FileId, std::shared_ptr<MutexMapGuard>> guards;
  std::vector<ClientLock> unguarded;
  for (const DecayCandidate& candidate : kept) {
    const FileId& file = candidate.lock.fileId;
    if (guards.contains(file)) {
      continue;
    }
    std::shared_ptr<MutexMapGuard> blocked;
    keeper_.ForEachLockOf(file, [&blocked](const ClientLock&, const ClientLockState& entry) {
      if (entry.heldGuard) {
        blocked = entry.heldGuard;
      }
    });
    if (blocked || !keeper_.GetFileMutexes().Find(file)) {
      guards.emplace(file, blocked ? blocked : MutexMapGuard::Lock(&keeper_.GetFileMutexes(), file));
    }
  }
  for (const DecayCandidate& candidate : kept) {
    if (!guards.contains(candidate.lock.fileId)) {
      unguarded.push_back(candidate.lock);
      keeper_.BeginRelease(candidate.lock);
    }
  }
  const ScopedAction answered([this, &unguarded] {
    for (const ClientLock& lock : unguarded) {
      keeper_.EndRelease(lock);
    }
  });
  // Groups by the new level: Nil, ConcurrentRead .. ProtectedWrite.
  std::vector<std::vector<SerializableClientLock2::Data>> groups(5);
  for (const DecayCandidate& candidate : kept) {
    ClientLockState& entry = locks.at(candidate.lock);
    const LockType old = entry.level;
    if (candidate.level == LockType::Nil) {
      ORVIK_LOG_DEBUG(logger_, "Releasing client lock for file " << candidate.lock);
      locks.erase(candidate.lock);
    } else {
      ORVIK_LOG_DEBUG(logger_,
                      "Demoting client lock for file " << candidate.lock << " " << old << "->" << candidate.level);
      entry.level = candidate.level;
      entry.heldGuard.reset();
      entry.ofInterest = false;
    }
    groups[static_cast<size_t>(candidate.level)].push_back(SerializableClientLock2::Data{candidate.lock, old});
  }
  const NodeId node = keeper_.GetNodeId();
  // A level that nothing moves to costs no request.
  std::vector<std::pair<size_t, std::shared_ptr<Future<StageProcResult>>>> answers;
  for (size_t level = 0; level < groups.size(); ++level) {
    if (groups[level].empty()) {
      continue;
    }
    const std::vector<ProcParams> calls =
        level == 0 ? FileLockingProcCalls::UnlockFilesExact(node, groups[0])
                   : FileLockingProcCalls::DemoteFileLocksExact(node, groups[level], static_cast<LockType>(level));
    for (const ProcParams& call : calls) {
      answers.emplace_back(
          level, MakeQueryCall(*this, GetCurrentPriority(), procTarget_, &SyncStore::InvokeStageProc, call));
    }
  }
  std::exception_ptr first;
  std::set<size_t> failed;
  for (const auto& [level, answer] : answers) {
    try {
      answer->Get(*this);
    } catch (...) {
      failed.insert(level);
      if (!first) {
        first = std::current_exception();
      }
    }
  }
  // The hub may still hold what the table no longer does: owed, and sent
  // again at the next settling. A level's calls that went through are sent
  // again with it, which the hub takes as it took them.
  for (const size_t level : failed) {
    keeper_.NoteOwed(groups[level]);
  }
  if (first) {
    std::rethrow_exception(first);
  }
  return kept.size();
}

// --- Lock and unlock ---------------------------------------------------------

bool FileLockingClient::LockWholeFile(const char* operation, const FileHandle& handle, LockType lockType,
                                      const PrelockListGen::Func& prelock, Hint hint,
                                      const std::stop_token& withdrawal) {
  RefuseLostHandle(handle);
  auto guard = MutexMapGuard::Lock(&keeper_.GetFileMutexes(), handle.fileId);
  const LockType effective = lockType == LockType::ConcurrentWrite ? LockType::ProtectedWrite : lockType;
  ORVIK_LOG_DEBUG(logger_, operation << " " << handle << " called with " << effective
                                     << (effective != lockType ? " (augmented lock type)" : ""));
  bool result = false;
  // An open asks nothing of waiting: the hub's retries let another node's
  // lingering lock go first. Its caller may give up on them meanwhile.
  if (EnsureClientLock(ClientLock{handle.fileId, std::nullopt}, effective, prelock, hint, guard, WaitType::Blocking,
                       withdrawal)) {
    const Tuple key = FileLockKeys::WholeFileKey(handle.fileId);
    result = keeper_.GetAppLocks().Lock(
        KeyRangeLocking::LockedInterval(OwnerOf(handle), ConstTuple(key.GetRange()), ConstTuple(key.GetRange())),
        effective);
  }
  ORVIK_LOG_DEBUG(logger_, operation << " " << handle << " result " << Result(result));
  return result;
}

bool FileLockingClient::EnsureClientLock(const ClientLock& lock, LockType level, const PrelockListGen::Func& prelock,
                                         Hint hint, const std::shared_ptr<MutexMapGuard>& guard, WaitType wait,
                                         const std::stop_token& withdrawal) {
  const Clock::time_point asked = timing_.time->SteadyNow();
  if (!keeper_.EnsureClientLock(lock, level, prelock, hint, guard, wait, withdrawal)) {
    return false;
  }
  ClientLockKeeper::ClientLocks& locks = keeper_.GetClientLocks();
  const auto granted = locks.find(lock);
  if (granted == locks.end() || granted->second.grantedAt < asked) {
    // Held from before: no grant came.
    return true;
  }
  const Clock::time_point now = timing_.time->SteadyNow();
  // A grant the hub made wait for another holder is of a lock taken in turns.
  if (now - asked >= kContendedGrant) {
    granted->second.contended = true;
    wantedFiles_[lock.fileId] = now;
  }
  // A node whose turns take several locks would otherwise hand each on at
  // its own time, the later ones after the node that waits for them has
  // waited out the earlier ones' turn with them. The grants still in their
  // hand-over time when this lock was asked, oldest first: asked then, it is
  // of the same turn however long the hub made it wait (its holder hands it
  // on once its own hand-over time has passed and its next renewal has told
  // it of the wait). Looked for at the grant, a wait past the hand-over time
  // left two nodes' locks out of step for good, each node holding the lock
  // the other waited for, a hand-over time each. What this costs follows
  // the grants, not every lock the node holds.
  while (!recentGrants_.empty() && recentGrants_.front().first + timing_.handOverAfter <= asked) {
    recentGrants_.pop_front();
  }
  for (const auto& [at, other] : recentGrants_) {
    const auto held = locks.find(other);
    if (!(other == lock) && held != locks.end() && asked < held->second.grantedAt + timing_.handOverAfter) {
      granted->second.grantedAt = std::min(granted->second.grantedAt, held->second.grantedAt);
      break;
    }
  }
  recentGrants_.emplace_back(now, lock);
  return true;
}

bool FileLockingClient::LockFile(const FileHandle& handle, LockType lockType, const PrelockListGen::Func& prelock,
                                 Hint hint, const std::stop_token& withdrawal) {
  return LockWholeFile("LockFile", handle, lockType, prelock, hint, withdrawal);
}

bool FileLockingClient::LockFileExclPerNode(const FileHandle& handle) {
  return LockWholeFile("LockFileExclPerNode", handle, LockType::Exclusive, PrelockListGen::LockableSiblings, 0, {});
}

bool FileLockingClient::LockByteRange(const LockFileParams& params) {
  ORVIK_LOG_DEBUG(logger_, "Processing LockByteRange " << params);
  const bool result =
      params.waitType == WaitType::NonBlocking ? TryLockByteRange(params) : LockByteRangeBlocking(params);
  ORVIK_LOG_DEBUG(logger_, "LockByteRange result " << Result(result));
  return result;
}

bool FileLockingClient::TryLockByteRange(const LockFileParams& params) {
  RefuseLostHandle(params.handle);
  auto guard = MutexMapGuard::Lock(&keeper_.GetFileMutexes(), params.handle.fileId);
  const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(params.handle.fileId, params.offset,
                                                             LastByteOfRange(params.offset, params.length));
  const KeyRangeLocking::LockedInterval interval(OwnerOf(params.handle), ConstTuple(keys.first.GetRange()),
                                                 ConstTuple(keys.second.GetRange()));
  // Another handle of the node keeps it out: asked of the hub all the same,
  // the node's lock of the range there would take the level asked, one that
  // need not keep other nodes out of what that handle does (a read asked
  // beside a concurrent write would let other nodes read while it writes).
  if (!keeper_.GetAppLocks().MayLock(interval, params.lockType)) {
    return false;
  }
  // A non-blocking lock answers at once: the hub makes one attempt. A
  // blocking one's attempt may wait at the hub for seconds, and ends as soon
  // as its caller withdraws it.
  if (!EnsureClientLock(RangeLock(params.handle.fileId, params.offset, params.length), params.lockType,
                        PrelockListGen::Empty, 0, guard, params.waitType, params.withdrawal)) {
    return false;
  }
  return keeper_.GetAppLocks().Lock(interval, params.lockType);
}

bool FileLockingClient::LockByteRangeBlocking(const LockFileParams& params) {
  const Clock::time_point deadline =
      timing_.time->SteadyNow() +
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(static_cast<double>(ioTimeoutMs_) * 0.9));
  while (!shuttingDown_) {
    // Nobody waits for the answer any more: another attempt could only take
    // a lock that its caller would have to give back.
    if (params.withdrawal.stop_requested()) {
      ORVIK_LOG_DEBUG(logger_, "Blocking lock call withdrawn, result false");
      return false;
    }
    if (timing_.time->SteadyNow() > deadline) {
      ORVIK_THROW(RetryOperationException("Retry operation."));
    }
    if (TryLockByteRange(params)) {
      return true;
    }
    timing_.awaitDelay(*this, kBlockingRetryDelay);
  }
  ORVIK_LOG_WARNING(logger_, "Blocking lock call not waited to finish, result false");
  return false;
}

void FileLockingClient::UnlockByteRange(const UnlockFileParams& params) {
  ORVIK_LOG_DEBUG(logger_, "Processing UnlockByteRange File handle: " << params);
  if (keeper_.HasLost(params.handle.handle)) {
    // Its locks went with the node's: there is nothing left to let go of.
    return;
  }
  const FileId& file = params.handle.fileId;
  ClientLockKeeper::ClientLocks& locks = keeper_.GetClientLocks();
  if (params.range) {
    const uint64_t last = LastByteOfRange(params.range->offset, params.range->length);
    const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(file, params.range->offset, last);
    const bool removed = keeper_.GetAppLocks().UnlockExactRange(
        OwnerOf(params.handle), ConstTuple(keys.first.GetRange()), ConstTuple(keys.second.GetRange()));
    const auto entry = locks.find(RangeLock(file, params.range->offset, params.range->length));
    if (entry == locks.end()) {
      if (!removed) {
        ORVIK_LOG_WARNING(logger_, "The unlock range doesn't match a previous lock!");
        ORVIK_THROW(NotLockedException("The range is not locked."));
      }
      ORVIK_LOG_ERROR(logger_, "The client locks are inconsistent with the app locks. "
                                   << "map::at");
      return;
    }
    entry->second.Touch(timing_.time->SteadyNow());
  } else {
    keeper_.GetAppLocks().UnlockAllWithinRange(OwnerOf(params.handle), FileLockKeys::AllByteRanges(file));
    keeper_.ForEachLockOf(file, [this](const ClientLock& lock, ClientLockState& entry) {
      if (lock.range) {
        entry.Touch(timing_.time->SteadyNow());
      }
    });
  }
  ORVIK_LOG_DEBUG(logger_, "UnlockByteRange finishedFile handle: " << params);
}

void FileLockingClient::ClearLocks(const FileHandle& handle) {
  keeper_.ForgetLost(handle.handle);
  const KeyRangeLocking::LockOwner owner = OwnerOf(handle);
  AppLocksManager& appLocks = keeper_.GetAppLocks();
  if (!appLocks.HasActiveLocks(owner)) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Processing ClearLocks " << handle);
  appLocks.Unlock(owner);
  const FileId& file = handle.fileId;
  bool anyOfInterest = false;
  bool allDecay = true;
  keeper_.ForEachLockOf(file, [&](const ClientLock& lock, ClientLockState& entry) {
    if (!entry.ofInterest) {
      entry.Touch(timing_.time->SteadyNow());
      return;
    }
    anyOfInterest = true;
    allDecay = allDecay && CanDecay(lock, entry).first;
  });
  if (!anyOfInterest || !allDecay) {
    return;
  }
  ORVIK_LOG_TRACE(logger_, "Try block IOs for " << file);
  auto guard = MutexMapGuard::Lock(&keeper_.GetFileMutexes(), file);
  // Looked at again: the file's mutex may have been waited for.
  std::vector<ClientLockState*> collected;
  bool decays = true;
  keeper_.ForEachLockOf(file, [&](const ClientLock& lock, ClientLockState& entry) {
    decays = decays && CanDecay(lock, entry).first;
    collected.push_back(&entry);
  });
  if (!decays) {
    collected.clear();
  }
  if (collected.empty()) {
    ORVIK_LOG_TRACE(logger_, "Not all locks decayable for " << file);
    return;
  }
  for (ClientLockState* entry : collected) {
    entry->heldGuard = guard;
  }
  releaseEvent_.Set();
  ORVIK_LOG_TRACE(logger_, "Incoming IOs for " << file << " blocked");
}

bool FileLockingClient::AcquireClientLockExclusive(const FileId& file, const PrelockListGen::Func& prelock,
                                                   const std::stop_token& withdrawal) {
  auto guard = MutexMapGuard::Lock(&keeper_.GetFileMutexes(), file);
  ORVIK_LOG_DEBUG(logger_, "AcquireClientLockExclusive " << file);
  const ClientLock whole{file, std::nullopt};
  const bool result =
      keeper_.EnsureClientLock(whole, LockType::Exclusive, prelock, 0, guard, WaitType::Blocking, withdrawal);
  if (result) {
    ++keeper_.GetClientLocks().at(whole).pinCount;
  }
  ORVIK_LOG_DEBUG(logger_, "AcquireClientLockExclusive result " << Result(result));
  return result;
}

void FileLockingClient::ReleaseClientLockExclusive(const FileId& file) {
  ClientLockKeeper::ClientLocks& locks = keeper_.GetClientLocks();
  const auto entry = locks.find(ClientLock{file, std::nullopt});
  if (entry == locks.end()) {
    // Dropped with the node's untrusted locks: nothing is pinned any more.
    ORVIK_LOG_WARNING(logger_, "ReleaseClientLockExclusive of " << file << ": the lock was lost meanwhile");
    return;
  }
  --entry->second.pinCount;
}

std::vector<std::pair<ClientLock, KeyRangeLocking::LockType>> FileLockingClient::HeldClientLocks() {
  std::vector<std::pair<ClientLock, LockType>> held;
  for (const auto& [lock, entry] : keeper_.GetClientLocks()) {
    held.emplace_back(lock, entry.level);
  }
  return held;
}

FileLocksInfo FileLockingClient::ListLocks(ListLocksPolicy policy) {
  const StageProcResult result = AwaitCall(*this, GetCurrentPriority(), procTarget_, &SyncStore::InvokeStageProc,
                                           FileLockingProcCalls::ListFileLocks(policy));
  MetaStoreProcResult plain = MetaStoreCommon::UnboxProcResult(result);
  FileLocksInfo info;
  for (ProcDataSet& set : plain.dataSets) {
    if (!set.iterator) {
      continue;
    }
    for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
      const FileLockEntry entry = FileLockEntryFromListRecord(set.iterator->GetKey(), set.iterator->GetValue());
      if (!entry.fileId.IsNil()) {
        info.fileLocks.push_back(entry);
      }
    }
  }
  return info;
}

// --- Life cycle --------------------------------------------------------------

void FileLockingClient::Initialize(const ActorRef& fileSystem) {
  ORVIK_LOG_DEBUG(logger_, "Initialize file locking");
  fileSystem_ = fileSystem;
  keeper_.SetFileSystem(fileSystem);
  // A former run of the node may have died holding locks, with changes
  // made under them that it never sent (only a barrier that returned
  // acknowledged them). The hub may have handed the locks on since, or hands
  // them on at the unlock below: those changes go first, as a node's whose
  // lease lapsed.
  try {
    AwaitCall(*this, GetCurrentPriority(), fileSystem, &FileSystemInternal::LocksLost, std::vector<FileId>{},
              std::vector<uint64_t>{});
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Could not tell the file system of the former run's lost file locks: " << e.what());
  }
  AwaitCall(*this, GetCurrentPriority(), procTarget_, &SyncStore::InvokeStageProc,
            FileLockingProcCalls::ForNode(FileLockingProcedures::kUnlockHost, keeper_.GetNodeId()));
  ORVIK_LOG_DEBUG(logger_, "File locking initialized");
}

void FileLockingClient::Shutdown() {
  if (shuttingDown_.exchange(true)) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Enter FileLockingClient shutdown state");
  releaseEvent_.Set();
  // What was made under the locks goes to the hub before they go; a sync
  // that fails (the object store away) still lets them go, what it left
  // unsent recorded for the next start to drop.
  try {
    if (!keeper_.GetClientLocks().empty()) {
      AwaitCall(*this, GetCurrentPriority(), fileSystem_.lock(), &FileSystemInternal::SyncAll);
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(logger_, "The sync before the locks go failed: " << e.what());
  }
  try {
    AwaitCall(*this, GetCurrentPriority(), procTarget_, &SyncStore::InvokeStageProc,
              FileLockingProcCalls::ForNode(FileLockingProcedures::kUnlockHost, keeper_.GetNodeId()));
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(logger_, "Could not unlock host client locks: " << e.what());
  }
  keeper_.GetClientLocks().clear();
}
