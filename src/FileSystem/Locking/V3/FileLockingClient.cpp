/*
 * Takes, renews and releases one node's file locks by awaiting calls to a key-range locking actor.
 * Locks of a handle are remembered in held_ so that they can be given back together; parent-folder
 * locks belong to the node as a whole and stay in parentLocks_ with the time of their last
 * successful sync until they decay. Initialize comes first: it drops what the node held before and
 * starts two self-repeating calls, one renewing locks and one clearing decayed parents. Shutdown
 * ends both chains and releases the node's locks. Remote metadata updates take a separate path,
 * through OnRemoteUpdates into manager_.
 */
#include "FileSystem/Locking/V3/FileLockingClient.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyRangeLocking/FileLockKeys.h"

namespace V3 {

namespace {

using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockParams;
using KeyRangeLocking::LockRangeParams;
using KeyRangeLocking::LockResult;
using KeyRangeLocking::LockType;
using KeyRangeLocking::UnlockRangeParams;

// Start and end are the same key, so a whole-file lock is a range of one key.
MutableBufferPair WholeFileKeys(const FileId& file) {
  const Tuple key = FileLockKeys::WholeFileKey(file);
  return {MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())};
}

bool SameBytes(const MutableBuffer& a, const MutableBuffer& b) {
  // The sizes go first: std::equal takes its length from a alone and would read past a shorter b.
  return a.Size() == b.Size() && std::equal(a.Data(), a.Data() + a.Size(), b.Data());
}

// The filter for the metadata store's observer. The type of the first element is tested before it
// is read as a number, so keys of other shapes are turned down.
bool IsFileLockRecord(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() == 0 || key.Get(0).GetType() != TupleElementType::UInt8) {
    return false;
  }
  const uint8_t kind = key.Get(0).GetUInt8();
  return kind == FileLockRecords::kRangeRecordKind || kind == FileLockRecords::kWholeFileRecordKind;
}

}  // namespace

FileLockingClient::Timing FileLockingClient::Timing::Real() { return Timing(); }

// metaStore is copied into its field because manager_ takes over the same argument by move.
FileLockingClient::FileLockingClient(ActorRef keyRangeLocking, ActorRef metaStore, ActorRef configManager,
                                     NodeId node, Timing timing)
    : timing_(std::move(timing)),
      keyRangeLocking_(std::move(keyRangeLocking)),
      metaStore_(metaStore),
      configManager_(std::move(configManager)),
      node_(node),
      manager_(std::move(metaStore)) {}

FileLockingClient::~FileLockingClient() = default;

ActorRef FileLockingClient::Self() { return GetSelf().lock(); }

std::shared_ptr<Future<void>> FileLockingClient::SendDelayedCall(void (V3::FileLocking::*operation)(),
                                                                 std::chrono::milliseconds delay) {
  const ActorRef self = Self();
  if (!timing_.sendDelayed) {
    return CallAsyncDelayed(*this, GetCurrentPriority(), delay.count(), self, operation);
  }
  std::unique_ptr<Query<void>> query = actor_call_detail::MakeQuery<void>(
      *this, self, actor_call_detail::MakeCallMessage(GetCurrentPriority(), operation));
  // The future has to be taken before the query is moved into the sender.
  std::shared_ptr<Future<void>> future = query->GetFuture();
  timing_.sendDelayed(delay.count(), self, std::move(query));
  return future;
}

void FileLockingClient::ContinueChain(Chain& chain, void (V3::FileLocking::*operation)(),
                                      std::chrono::milliseconds period) {
  // This is how a chain ends: after Shutdown the call already under way still arrives, but sends
  // no successor.
  if (!running_) {
    return;
  }
  // A call from outside while the chain's next call is still well ahead
  // leaves the chain alone; the call that comes due (or one close to it)
  // sends the next. Two calls near one due time therefore end up as one
  // chain again: the later finds the other's next call well ahead.
  const Clock::time_point now = timing_.time->SteadyNow();
  // With a period of 60 s, a call that finds the next one due in 40 s leaves it alone; one that
  // finds it due in 20 s, or overdue, schedules a new one 60 s from now.
  if (chain.due && *chain.due > now + period / 2) {
    return;
  }
  chain.due = now + period;
  static_cast<void>(SendDelayedCall(operation, period));
}

// Typed calls ---------------------------------------------------------------

LockResult FileLockingClient::AwaitLock(const LockParams& params) {
  return AwaitCall(*this, kServicePriority, keyRangeLocking_, &KeyRangeLockingBase::Lock, params);
}

void FileLockingClient::AwaitUnlockNode() {
  // The cast picks the overload that takes a node, which needs no list of ranges.
  AwaitCall(*this, kServicePriority, keyRangeLocking_,
            static_cast<void (KeyRangeLockingBase::*)(NodeId)>(&KeyRangeLockingBase::Unlock), node_);
}

void FileLockingClient::AwaitRenew() {
  AwaitCall(*this, kServicePriority, keyRangeLocking_, &KeyRangeLockingBase::RenewLock, node_);
}

// Returns without waiting, unlike AwaitRenew; the caller decides what becomes of the future.
std::shared_ptr<Future<void>> FileLockingClient::SendRenew(MessagePriority priority) {
  return MakeQueryCall(*this, priority, keyRangeLocking_, &KeyRangeLockingBase::RenewLock, node_);
}

void FileLockingClient::AwaitUnlockRanges(const std::vector<UnlockRangeParams>& ranges) {
  AwaitCall(*this, kServicePriority, keyRangeLocking_, &KeyRangeLockingBase::UnlockRanges, ranges);
}

std::vector<LockRangeParams> FileLockingClient::AwaitListLockedRanges() {
  return AwaitCall(*this, GetCurrentPriority(), keyRangeLocking_, &KeyRangeLockingBase::ListLockedRanges);
}

std::shared_ptr<Future<uint32_t>> FileLockingClient::SendRegisterObserver() {
  return MakeQueryCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::RegisterObserver,
                       MetaStoreObservable::KeyFilter(IsFileLockRecord), Self(),
                       MetaStoreObservable::Scope::AllKeys);
}

std::vector<Config::Setting> FileLockingClient::AwaitGcSettings() {
  return AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterObserver,
                   std::string(kSettingsObserverName), std::string(kSettingsGroup));
}

// Reports a missing file system and a failed sync alike as false, so LockParentId can still undo
// its lock. The strong reference taken here keeps the file system alive during the await.
bool FileLockingClient::AwaitSync(const std::string& what, const FileId& folder,
                                  FileSystem::SyncDirection direction) {
  const ActorRef fileSystem = fileSystem_.lock();
  if (!fileSystem) {
    ORVIK_LOG_ERROR(logger_, "AwaitSync operation invoked without existing file system!");
    return false;
  }
  ORVIK_LOG_TRACE(logger_, "AwaitSync begin " << what);
  bool synced = true;
  try {
    AwaitCall(*this, GetCurrentPriority(), fileSystem, &FileSystem::SyncFolder, folder, direction);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Locking file failed during metadata synchronization! Reason: " << e.what());
    synced = false;
  }
  ORVIK_LOG_TRACE(logger_, "AwaitSync end " << what);
  return synced;
}

// Operations ----------------------------------------------------------------

bool FileLockingClient::LockRange(const LockOwner& owner, LockType type, MutableBuffer start, MutableBuffer end,
                                  int64_t waitSeconds) {
  LockParams params;
  LockRangeParams range;
  range.owner = owner;
  range.lockType = type;
  range.start = start;
  range.end = end;
  range.retentionTime = kRetentionSeconds;
  params.ranges.push_back(std::move(range));
  params.waitTime = waitSeconds;
  if (!AwaitLock(params).granted) {
    ORVIK_LOG_DEBUG(logger_, "Lock refused for " << owner.nodeId << "/" << owner.lockId);
    return false;
  }
  // Recorded only once granted. Locking the same range twice under one handle leaves two equal
  // entries here.
  held_[owner.lockId].push_back(UnlockRangeParams{owner, std::move(start), std::move(end)});
  return true;
}

bool FileLockingClient::LockFile(const FileHandle& handle, LockType lockType, const FileId&) {
  auto [start, end] = WholeFileKeys(handle.fileId);
  // A wait of 0 seconds is passed, and the owner carries the handle, so this lock goes when the
  // handle's locks are cleared.
  return LockRange(LockOwner{node_, handle.handle}, lockType, std::move(start), std::move(end), 0);
}

bool FileLockingClient::LockFileExclPerNode(const FileHandle& handle, const FileId& parentId) {
  return LockFile(handle, LockType::Exclusive, parentId);
}

// The owner is the node, not a handle, so all users of the folder on this node share one lock. It
// is kept out of held_, and closing a handle does not release it.
bool FileLockingClient::LockParentId(const FileId& parentId) {
  const LockOwner owner = LockOwner::ForNode(node_);
  auto [start, end] = WholeFileKeys(parentId);
  LockParams params;
  params.ranges.push_back(LockRangeParams{owner, LockType::ConcurrentRead, start, end, kRetentionSeconds});
  if (!AwaitLock(params).granted) {
    ORVIK_LOG_DEBUG(logger_, "Parent lock refused for " << parentId);
    return false;
  }
  // What other nodes changed in the folder before the lock must be here
  // before the caller works under it; without that the lock is worthless.
  std::ostringstream what;
  what << "parent folder " << parentId;
  if (AwaitSync(what.str(), parentId, FileSystem::SyncDirection::Download)) {
    // Each successful call restarts the decay, so a folder in steady use keeps its lock.
    parentLocks_[parentId] = timing_.time->SteadyNow();
    return true;
  }
  // Held from before, it stays for its decay; taken just now, it goes.
  if (parentLocks_.count(parentId) == 0) {
    AwaitUnlockRanges({UnlockRangeParams{owner, std::move(start), std::move(end)}});
  }
  return false;
}

bool FileLockingClient::LockByteRange(const LockFileParams& params, const FileId&) {
  auto [start, end] = FileLockKeys::ByteRangeKeys(params.handle.fileId, params.offset,
                                                  LastByteOfRange(params.offset, params.length));
  // Only a blocking request waits in the locking actor; any other wait type passes 0.
  const int64_t wait = params.waitType == WaitType::Blocking ? kBlockingWaitSeconds : 0;
  return LockRange(LockOwner{node_, params.handle.handle}, params.lockType, std::move(start), std::move(end), wait);
}

void FileLockingClient::UnlockByteRange(const UnlockFileParams& params, const FileId& parentId) {
  // No range means every lock of the handle.
  if (!params.range) {
    ClearAllLocksForFileHandle(params.handle, parentId);
    return;
  }
  auto [start, end] = FileLockKeys::ByteRangeKeys(params.handle.fileId, params.range->offset,
                                                  LastByteOfRange(params.range->offset, params.range->length));
  const LockOwner owner{node_, params.handle.handle};
  std::vector<UnlockRangeParams>& held = held_[owner.lockId];
  // Init-captures, because a lambda could not capture structured bindings directly before C++20.
  const auto same = [&start = start, &end = end](const UnlockRangeParams& range) {
    return SameBytes(range.start, start) && SameBytes(range.end, end);
  };
  // Drops every entry with exactly these bounds, duplicates included; a held range that merely
  // overlaps stays. The release is sent even when nothing matched, and an emptied list remains
  // under its handle.
  held.erase(std::remove_if(held.begin(), held.end(), same), held.end());
  AwaitUnlockRanges({UnlockRangeParams{owner, std::move(start), std::move(end)}});
}

void FileLockingClient::ClearAllLocksForFileHandle(const FileHandle& handle, const FileId&) {
  const auto found = held_.find(handle.handle);
  if (found == held_.end()) {
    return;
  }
  // Taken out of the map before the await, so a second clearance of the handle arriving meanwhile
  // finds nothing to release.
  std::vector<UnlockRangeParams> ranges = std::move(found->second);
  held_.erase(found);
  AwaitUnlockRanges(ranges);
}

void FileLockingClient::RenewLock() {
  // The next renewal is on its way before this one can fail.
  ContinueChain(renewals_, &V3::FileLocking::RenewLock, timing_.renewPeriod);
  AwaitRenew();
}

void FileLockingClient::ClearDecayedParentLocks() {
  ContinueChain(clearances_, &V3::FileLocking::ClearDecayedParentLocks, timing_.parentLockDecay);
  const Clock::time_point now = timing_.time->SteadyNow();
  const LockOwner owner = LockOwner::ForNode(node_);
  std::vector<UnlockRangeParams> decayed;
  for (auto parent = parentLocks_.begin(); parent != parentLocks_.end();) {
    // Checks run one decay time apart, so a lock can outlive its decay. With 60 s and checks at 60
    // and 120, a folder synced at second 1 is 59 s old at the first check and stays, then goes at
    // the second, aged 119 s.
    if (now - parent->second < timing_.parentLockDecay) {
      ++parent;
      continue;
    }
    auto [start, end] = WholeFileKeys(parent->first);
    // The keys are built from the map entry, so this must precede the erase, which returns the
    // next parent to look at.
    decayed.push_back(UnlockRangeParams{owner, std::move(start), std::move(end)});
    parent = parentLocks_.erase(parent);
  }
  if (!decayed.empty()) {
    ORVIK_LOG_DEBUG(logger_, "Releasing " << decayed.size() << " decayed parent locks");
    AwaitUnlockRanges(decayed);
  }
}

// Asks for the ranges of all nodes and skips this node's own. Byte-range locks count as well as
// whole-file ones, since the file is read from the start key.
bool FileLockingClient::HasRemoteLocks(const FileId& file, const FileId&) {
  for (const LockRangeParams& range : AwaitListLockedRanges()) {
    const ConstTuple start(range.start.Data(), range.start.Size());
    if (range.owner.nodeId != node_ && FileLockKeys::GetFileId(start) == file) {
      return true;
    }
  }
  return false;
}

// One entry for each range, so a file with three locked ranges appears three times; this node's
// locks are included.
FileLocksInfo FileLockingClient::ListLocks() {
  FileLocksInfo info;
  for (const LockRangeParams& range : AwaitListLockedRanges()) {
    const ConstTuple start(range.start.Data(), range.start.Size());
    FileLockEntry entry;
    entry.fileId = FileLockKeys::GetFileId(start);
    entry.lockType = range.lockType;
    entry.owner = range.owner;
    info.fileLocks.push_back(entry);
  }
  return info;
}

void FileLockingClient::Shutdown() {
  // Cleared before the await, so that a renewal or clearance coming due during the release does
  // not extend its chain.
  running_ = false;
  held_.clear();
  parentLocks_.clear();
  AwaitUnlockNode();
}

void FileLockingClient::Initialize(const ActorRef& fileSystem) {
  fileSystem_ = fileSystem;
  held_.clear();
  parentLocks_.clear();
  // Locks left under this node's id from an earlier run go first; the local records were emptied
  // to match.
  AwaitUnlockNode();
  // The start-up renewal is not waited for: its outcome stays in the future.
  static_cast<void>(SendRenew(kServicePriority));
  // Must be set before the two calls below, which otherwise return without scheduling anything.
  running_ = true;
  ContinueChain(renewals_, &V3::FileLocking::RenewLock, timing_.renewPeriod);
  ContinueChain(clearances_, &V3::FileLocking::ClearDecayedParentLocks, timing_.parentLockDecay);
  if (metaStore_) {
    // The registration is only kept as a future, while the settings below are awaited before
    // Initialize returns. Either actor may be absent, and its step is then skipped.
    observerRegistration_ = SendRegisterObserver();
  }
  if (configManager_) {
    gcSettings_ = AwaitGcSettings();
  }
}

void FileLockingClient::OnRemoteUpdates(MetaStoreTransaction transaction) {
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    if (update) {
      // Only the key and the kind of change are passed on: 1 for a put, 0 for any other operation.
      // Updates go in the order of the transaction, and null entries are skipped.
      manager_.ApplyRemoteUpdate(ConstTuple(update->key.GetRange()),
                                 update->operation == UpdateOperation::Put ? 1 : 0);
    }
  }
}

}  // namespace V3
