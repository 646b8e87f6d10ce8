/*
 * Stores file blocks as objects in an object store and the layouts that locate them through a
 * metadata store. A put or truncate makes its layout under the operation's mutex, uploads the
 * object and only then commits, either itself or by handing its pending layout to an earlier
 * operation that is still active. From format 4 on, a commit first merges in a root that another
 * node stored meanwhile. Reads look up the layout of the requested blocks, schedule them all and
 * then wait. OnStart opens the gate that the I/O calls check, and OnStop closes it before it waits
 * for running operations.
 */
#include "BlockStore/LogStore/Actor/LogStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "Actors/Mutex.h"
#include "Actors/PeerDeregistration.h"
#include "BlockStore/Common/IOStatsUpdater.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/LogStore/BlockReader.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"
#include "BlockStore/LogStore/Writer/LayoutMergeHelper.h"
#include "BlockStore/LogStore/Writer/LayoutWriteHelper.h"
#include "BlockStore/LogStore/Writer/V3/LayoutWriteHelperV3.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Profile/TracedCall.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/V3/FileLayoutConflicts.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

// The system clock can be set back during a call. A negative span counts as 0 instead of turning
// into a huge unsigned number.
uint64_t MicrosecondsSince(std::chrono::system_clock::time_point start) {
  const auto elapsed = std::chrono::system_clock::now() - start;
  return elapsed.count() <= 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

/// Adds the elapsed time to `total` and one to `count` however the scope
/// ends.
class TimedCall {
 public:
  TimedCall(uint64_t& count, uint64_t& total) : count_(count), total_(total) {}
  ~TimedCall() {
    ++count_;
    total_ += MicrosecondsSince(start_);
  }
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;

 private:
  // References to the caller's counters, which must outlive the scope; the callers here pass
  // fields of performance_.
  uint64_t& count_;
  uint64_t& total_;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

constexpr const char* kGetSignature =
    "virtual std::vector<BlockStore::Block> BlockStore::LogStore::Get(BlockStore::GetRequest*)";
constexpr const char* kPutSignature = "virtual void BlockStore::LogStore::Put(BlockStore::PutRequest*)";
constexpr const char* kTruncateSignature =
    "virtual void BlockStore::LogStore::Truncate(BlockStore::TruncateRequest*)";
constexpr const char* kDeleteSignature = "virtual void BlockStore::LogStore::Delete(const FileId&)";

const std::string kConfigSection = "KelsumConfig";

ObjectStoreRetryStrategy PutRetry(const PutRequest& request) {
  return (request.flags & PutRequest::kNoRetries) != 0 ? ObjectStoreRetryStrategy::NoRetry
                                                       : ObjectStoreRetryStrategy::RetryWithTimeout;
}

/// The blocks, ascending, as ascending and disjoint intervals.
std::vector<BlockInterval> IntervalsOf(const std::set<uint32_t>& blocks) {
  // Works in one pass because the set is sorted: {3, 4, 7} gives [3, 5) and [7, 8). Each
  // interval's end is exclusive, so a block equal to the last end extends it.
  std::vector<BlockInterval> intervals;
  for (const uint32_t block : blocks) {
    if (!intervals.empty() && intervals.back().end == block) {
      ++intervals.back().end;
    } else {
      intervals.push_back(BlockInterval{block, block + 1});
    }
  }
  return intervals;
}

}  // namespace

// The initializers read the members, not the arguments, which are moved from. The layout manager
// is given *layoutKv_ and metaStore_, so both have to be initialized before it.
LogStore::LogStore(ActorRef downstream, ActorRef metaStore, ActorRef configManager, LogStoreParameters parameters)
    : tracer_(&EventTracerManager::Instance().GetTracer("logstore")),
      downstream_(std::move(downstream)),
      metaStore_(std::move(metaStore)),
      configManager_(std::move(configManager)),
      parameters_(std::move(parameters)),
      layoutKv_(ObjectLayout::LayoutKvHelper::Create(parameters_.kelsumVersion)),
      fileLayoutManager_(CreateFileLayoutManager(metaStore_, 0, *layoutKv_, parameters_.kelsumVersion)),
      metaKeys_(std::make_unique<AwaitingTupleKeyStore>(metaStore_, 0)),
      ioGate_(std::make_unique<ActorEvent>(this, false)),
      ioStats_(std::make_unique<IOStatsUpdater>(parameters_.nodeId, this, KelsumVersion::Unknown)) {
  // Chosen once, so that DataPut and Commit need no version test. An unknown version is tested for
  // explicitly and gets the newer helpers together with the versions above 3. The two pointers are
  // set as a pair, because one helper family both prepares and commits a layout.
  if (parameters_.kelsumVersion != KelsumVersion::Unknown && parameters_.kelsumVersion <= KelsumVersion::V3) {
    prepareLayout_ = &LayoutWriteHelperV3::PrepareObject;
    commitLayout_ = &LayoutWriteHelperV3::CommitOperation;
  } else {
    prepareLayout_ = &LayoutWriteHelper::PrepareObject;
    commitLayout_ = &LayoutWriteHelper::CommitOperation;
  }
}

LogStore::~LogStore() = default;

const Logger& LogStore::GetLogger() const {
  // Before a host is attached there is no host logger, so the process-wide one serves.
  if (GetHost() != nullptr) {
    return GetHost()->GetLogger();
  }
  return LoggingSystem::Instance();
}

// Builds the view of this store that the layout helpers work with. It is filled with raw pointers
// to members and to the pending layout, so a context must not outlive the call that made it. Reads
// and merges asked for from outside pass no pending layout.
Layout::ManagerContext LogStore::MakeContext(PendingLayout* pending) {
  Layout::ManagerContext context;
  context.opId = ++contextCounter_;
  context.bucketName = parameters_.bucketName;
  context.objectPrefix = parameters_.objectPrefix;
  context.logger = &GetLogger();
  context.descriptorCache = &descriptorCache_;
  context.descriptorReads = &descriptorReads_;
  context.pendingLayout = pending;
  // The helpers' object traffic comes back through this store's own GetObject and PutObject, so it
  // is counted like any other.
  context.objectStore = this;
  context.fileLayoutManager = fileLayoutManager_.get();
  context.nodeId = parameters_.nodeId;
  context.performance = &performance_;
  context.healingStrategy = parameters_.healingStrategy;
  return context;
}

void LogStore::RaiseInvalidStateException() {
  ORVIK_THROW(ObjectStoreException("Invalid state!"),
              "All IO calls will be rejected when the LogStore is in stopping state.");
}

void LogStore::CheckGate() const {
  // OnStart sets the gate as its last step and OnStop resets it as its first, so a call outside
  // that span throws here.
  if (!ioGate_->IsSet()) {
    RaiseInvalidStateException();
  }
}

void LogStore::OnStart() {
  CallableActor::OnStart();
  static_cast<void>(AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterObserver,
                              GetHost()->GetName(), kConfigSection));
  const ObjectLayout::LayoutKvHelperBase* layoutKv = layoutKv_.get();
  // The metadata store keeps this filter beyond the call, so it captures the helper's address
  // rather than a local. The helper has to live until the observers are deregistered in OnStop.
  const MetaStoreObservable::KeyFilter filter = [layoutKv](const ConstTuple& key) {
    return layoutKv->IsActiveLayoutKey(key);
  };
  observerIds_.push_back(AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::RegisterObserver,
                                   filter, GetSelf().lock(), MetaStoreObservable::Scope::AllKeys));
  if (ResolvesLayoutConflicts()) {
    // Created before the strategy is registered, so a conflict that arrives straight after the
    // registration finds it in place.
    conflicts_ = std::make_unique<V3::FileLayoutConflicts>(layoutKv_.get());
    conflictStrategyId_ = AwaitCall(*this, GetCurrentPriority(), metaStore_,
                                    &ConflictResolvable::RegisterResolutionStrategy, filter, GetSelf().lock());
  }
  ArmPeriodicFlush();
  CreateBlockReader();
  ioStats_->LoadAll();
  // Opened last: an I/O call let in earlier could find no block reader or statistics not loaded
  // yet.
  ioGate_->Set();
}

bool LogStore::ResolvesLayoutConflicts() const {
  // Holds only for a store that is not bound to a snapshot and for formats below 4; later formats
  // merge in RebaseOnStoredRoot instead. OnStart and OnStop both ask this, so a strategy is
  // deregistered exactly where one was registered.
  return parameters_.snapshotId == ExtendedObjectId::kNoSnapshot &&
         GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4;
}

void LogStore::CreateBlockReader() {
  BlockReaderSettings settings;
  settings.bucketName = parameters_.bucketName;
  settings.objectPrefix = parameters_.objectPrefix;
  settings.onBytesScheduled = [this](uint64_t bytes) { performance_.bytesRead += bytes; };
  // Block reads go straight to the stage below and not through GetObject above it. Their counts
  // therefore arrive by the callback and through the statistics given to CompleteBlockReads.
  settings.objectStore = downstream_;
  if (GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V9) {
    auto keys = std::make_unique<Config::CommonConfigKeyHelper>();
    // A key that cannot be found leaves single-object files unreadable, and
    // nothing else.
    keys->LoadCommonConfigKey(configManager_);
    settings.commonConfigKeyHelper = std::move(keys);
  }
  blockReader_ = std::make_unique<BlockReader>(std::move(settings));
}

std::vector<TransactionUpdates> LogStore::ResolveConflict(const TransactionConflictsProvider& conflicts) const {
  // No resolver exists when OnStart registered no strategy; the answer is then an empty list of
  // updates.
  if (conflicts_ == nullptr) {
    return {};
  }
  return conflicts_->ResolveConflict(conflicts);
}

std::shared_ptr<TupleWriteBatch> LogStore::CreateWriteBatch() const { return metaKeys_->CreateWriteBatch(); }

void LogStore::Commit(std::shared_ptr<TupleWriteBatch> batch) { metaKeys_->Commit(std::move(batch)); }

std::unique_ptr<IteratorBase<ConstTuple>> LogStore::GetIterator(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  return metaKeys_->GetIterator(query);
}

void LogStore::Flush() { metaKeys_->Flush(); }

void LogStore::ArmPeriodicFlush() {
  // Each call arms a single flush, and PeriodicIOStatsFlush arms the next one after its own flush,
  // so the period counts from the end of a flush. Once the actor can no longer be locked, the
  // chain ends.
  if (ActorRef self = GetSelf().lock()) {
    static_cast<void>(
        CallAsyncDelayed(*this, 0, kIOStatsFlushPeriodMs, self, &IOStatsControl::PeriodicIOStatsFlush));
  }
}

void LogStore::FlushIOStats() { ioStats_->Flush(); }

IOStats LogStore::GetIOStats() {
  ioStats_->Flush();
  return ioStats_->GetIOStats();
}

void LogStore::PeriodicIOStatsFlush() {
  ioStats_->Flush();
  ArmPeriodicFlush();
}

void LogStore::OnStop() {
  // Closed before the wait, so that no new operation can join while AwaitAll drains the present
  // ones.
  ioGate_->Reset();
  ORVIK_LOG_INFO(GetLogger(), "Incoming IOs stopped.");
  ORVIK_LOG_INFO(GetLogger(), "Waiting ongoing operations to complete...");
  try {
    operations_.CancelAll();
    operations_.AwaitAll();
  } catch (const ActorStoppedException&) {
    // The host stops under us; whatever is still in flight goes with it.
  }
  ORVIK_LOG_INFO(GetLogger(), "Ongoing operations completed.");
  DeregisterFromPeer(GetLogger(), "metadata store", [this] {
    // Emptied before the first call, which can suspend. OnRemoteUpdates takes an empty list as the
    // sign that the stop has begun and drops what still arrives.
    for (const uint32_t id : std::exchange(observerIds_, {})) {
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::DeregisterObserver, id);
    }
    if (ResolvesLayoutConflicts()) {
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &ConflictResolvable::DeregisterResolutionStrategy,
                conflictStrategyId_);
    }
  });
  try {
    // Comes after the operations have ended, so that their transfers are included. A failure is
    // only logged, since the base class must still be stopped.
    ioStats_->Flush();
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(GetLogger(), "Failed to flush the I/O statistics: " << GetExceptionMessage(error));
  }
  CallableActor::OnStop();
}

MemRange LogStore::GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* destination,
                             uint64_t offset, GetObjectOptions options) {
  // The stages below say through the flags how the read was served; the
  // count needs them even when the caller does not.
  BlockReadRecord record;
  if (options.servedByCache == nullptr) {
    // Points into the local record, which is valid because the call below is awaited before this
    // method returns.
    options.servedByCache = &record.firstResultFlag;
  }
  if (options.cacheHit == nullptr) {
    options.cacheHit = &record.secondResultFlag;
  }
  const MemRange read = AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStore::GetObject, bucket, key,
                                  destination, offset, options);
  // Reads through whichever pointers were used: flags the caller supplied are copied into the
  // record, and for the local ones this changes nothing.
  record.firstResultFlag = *options.servedByCache;
  record.secondResultFlag = *options.cacheHit;
  BlockReadCounters counters;
  counters.Add(record, read.Size());
  ioStats_->AddRequestCountersA(counters.objectStorage);
  return read;
}

void LogStore::PutObject(const std::string& bucket, const std::string& key, MemRange bytes,
                         ObjectStoreRetryStrategy strategy) {
  AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStore::PutObject, bucket, key, bytes, strategy);
  // Counted only after the call has returned, so a failed upload adds nothing.
  performance_.bytesWritten += bytes.Size();
  ioStats_->AddTransfer(1, bytes.Size());
}

void LogStore::AwaitPut(WriteOperation& operation, const boost::uuids::uuid& physId, MemRange bytes,
                        ObjectStoreRetryStrategy retry) {
  const std::string key = MakeObjectName(physId, parameters_.objectPrefix);
  auto future = MakeQueryCall(*this, GetCurrentPriority(), downstream_, &ObjectStore::PutObject,
                              parameters_.bucketName, key, bytes, retry);
  // The operation holds the request only while the upload runs. Both ways out clear it, so no
  // finished request stays attached to the operation.
  operation.SetInFlightRequest(future);
  try {
    future->Get(*this);
  } catch (...) {
    operation.ClearInFlightRequest();
    throw;
  }
  operation.ClearInFlightRequest();
  performance_.bytesWritten += bytes.Size();
  ioStats_->AddTransfer(1, bytes.Size());
}

// Ends an operation whose upload is done. If write B finishes while the earlier write A of the
// file is still active, B hands its pending layout to A and waits, and A's commit carries both.
// With no earlier operation it commits on its own.
void LogStore::CommitInOrder(WriteOperation& operation) {
  MutexLock lock(*operation.GetMutex());
  // Read before Complete, which changes the operation's state.
  WriteOperation* previous = operation.GetPreviousActive();
  operation.Complete();
  if (previous != nullptr) {
    previous->AcceptPendingLayoutOf(&operation);
    operation.SetDependency(previous);
    // Released before the wait, so the mutex is not held while this operation is parked. On the
    // path below it stays locked through the whole commit.
    lock.Unlock();
    operation.AwaitDependency();
    return;
  }
  Commit(operation);
}

void LogStore::Commit(WriteOperation& operation) {
  Layout::ManagerContext context = MakeContext(operation.GetPendingLayout());
  PendingLayout& pending = *operation.GetPendingLayout();
  // The commit gives the pending layout a base of its own. The operations
  // still making their layouts on this one build on it as it was laid;
  // where the commit merges another node's layout in, that is not the root
  // it stores, so their commits merge in turn and keep what came in.
  const std::shared_ptr<std::optional<ObjectLayout::Pointer>> base = pending.storedBase;
  // Saved before the rebase, which may replace the pending root with a merged one.
  const ObjectLayout::Pointer laid = pending.rootPointer;
  ObjectLayout::Pointer committed;
  ObjectLayout::Pointer builtOn;
  // Copies, because the notes below are made after the commit and must not depend on what the
  // commit leaves in the pending layout.
  const std::vector<uint32_t> written = pending.writtenBlocks;
  const std::map<uint32_t, uint64_t> pageTimes = pending.writtenPageTimes;
  std::vector<uint32_t> leftTheirs;
  try {
    ORVIK_DEBUG_POINT("LogStore.Commit.Rebase");
    builtOn = RebaseOnStoredRoot(operation, &context, &leftTheirs);
    // Taken between the two calls: after the rebase, so that it is the merged root if there was a
    // merge, and before the commit can change the pending layout.
    committed = pending.rootPointer;
    commitLayout_(&operation, &context);
  } catch (const std::exception& error) {
    // The operation is told of the failure before the error goes on to the caller.
    operation.FailCommit(error);
    throw;
  }
  if (keepsTheirsWhereBothWrote_ && !written.empty()) {
    // Collects over several commits until TakeCommittedBlocks removes the entry. The sets absorb
    // blocks written more than once, and for each block the later page time is kept.
    Committed& blocks = committedBlocks_[operation.GetFileId()];
    blocks.written.insert(written.begin(), written.end());
    blocks.leftTheirs.insert(leftTheirs.begin(), leftTheirs.end());
    for (const auto& [block, time] : pageTimes) {
      KeepLaterPageTime(blocks.pageTimes, block, time);
    }
    // Only the first commit since the last take sets this; later ones build on this node's own
    // roots or on merges.
    if (!blocks.builtOn) {
      blocks.builtOn = builtOn;
    }
  }
  if (committed.type != ObjectLayout::Pointer::Uninitialized) {
    *base = laid;
    CommitRun& run = commitRuns_[operation.GetFileId()];
    // A run is a chain of commits each built on the one before. Commits R0 to R1 and R1 to R2
    // leave base R0 and last R2. If the next commit was built on another node's root X, the base
    // becomes X. MergeLayouts uses the base to tell what the other side changed.
    if (!LayoutMergeHelper::SameLayout(run.last, builtOn)) {
      run.base = builtOn;
    }
    run.last = committed;
  }
}

// Brings the pending layout up to date with the root stored now and returns the root the commit is
// built on. The merged root is left in the pending layout, where the commit picks it up.
ObjectLayout::Pointer LogStore::RebaseOnStoredRoot(WriteOperation& operation, Layout::ManagerContext* context,
                                                   std::vector<uint32_t>* leftTheirs) {
  PendingLayout& pending = *operation.GetPendingLayout();
  // Below format 4 root pointers live in records of their own, settled by
  // the strategy of that format.
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4 || !pending.storedBase->has_value() ||
      pending.rootPointer.type == ObjectLayout::Pointer::Uninitialized) {
    return pending.storedBase->value_or(ObjectLayout::Pointer());
  }
  const FileId file = operation.GetFileId();
  ObjectLayout::Pointer base = **pending.storedBase;
  // A block the other node wrote since the base that this node's writes
  // changed too holds one side's copy only. The later write's would put an
  // older copy of the other's bytes over theirs wherever this node wrote
  // on a copy read before theirs came in; where the caller writes its own
  // bytes again on top, theirs is kept.
  std::vector<BlockInterval> theirsKept;
  if (keepsTheirsWhereBothWrote_) {
    // One interval from 0 up to the largest index, so the other node's copy wins for each block
    // below it that both wrote.
    theirsKept.push_back(BlockInterval{0, std::numeric_limits<uint32_t>::max()});
  }
  // The merged layout's upload waits: another change may come in meanwhile,
  // and is merged in turn.
  for (;;) {
    const ObjectLayout::Pointer stored = fileLayoutManager_->GetLayoutRoot(file, ExtendedObjectId::kNoSnapshot);
    // The way out once nothing has changed since the base. Say the base is R0 and X is stored:
    // ours and X merge into M, the base becomes X, and the next round returns X if it is still
    // stored. If Y is there by then, M is merged with Y over the base X.
    if (LayoutMergeHelper::SameLayout(stored, base)) {
      return base;
    }
    const ObjectLayout::Pointer merged = StoreMergedLayout(file, pending.rootPointer, stored, theirsKept, base,
                                                           context, theirsKept.empty() ? nullptr : leftTheirs);
    // The two layouts cannot be merged block by block. The pending root stays as it was, and the
    // stored root is reported as the one built on.
    if (merged.type == ObjectLayout::Pointer::Uninitialized) {
      return stored;
    }
    ORVIK_LOG_INFO(GetLogger(), "The layout of " << file << " changed elsewhere while this node wrote it; "
                                                 << pending.rootPointer << " and " << stored << " merged as "
                                                 << merged);
    // Both change together: the next round must merge the result of this one, measured against the
    // root it already contains.
    pending.rootPointer = merged;
    base = stored;
  }
}

ObjectLayout::Pointer LogStore::StoreMergedLayout(const FileId& file, const ObjectLayout::Pointer& ours,
                                                  const ObjectLayout::Pointer& theirs,
                                                  const std::vector<BlockInterval>& theirsKept,
                                                  const ObjectLayout::Pointer& base, Layout::ManagerContext* context,
                                                  std::vector<uint32_t>* leftTheirs) {
  constexpr ObjectStoreRetryStrategy kRetry = ObjectStoreRetryStrategy::RetryWithTimeout;
  MutableBuffer buffer;
  Context merge;
  merge.managerContext = context;
  merge.logicalId = file;
  merge.physId = uuidGenerator_();
  merge.buffer = &buffer;
  const std::optional<ObjectLayout::Pointer> root =
      LayoutMergeHelper::Merge(ours, theirs, theirsKept, base, &merge, kRetry, leftTheirs);
  if (!root) {
    return {};
  }
  // Without new descriptors there is no object to store, and the root is returned as the merge
  // gave it.
  if (!merge.descriptors.empty()) {
    const MemRange bytes = LayoutCommonHelper::SerializeObject(&merge, {});
    // The object is written before its root is handed out, so no root can be committed that points
    // to an object not yet stored. The cache is filled after the write, so a write that throws
    // leaves no entries behind.
    LayoutWriteHelper::WriteObject(merge.physId, bytes, context, kRetry);
    for (size_t index = 0; index < merge.descriptors.size(); ++index) {
      descriptorCache_.Put(ObjectLayout::DescriptorId{merge.physId, static_cast<uint32_t>(index)},
                           merge.descriptors[index]);
    }
  }
  return *root;
}

ObjectLayout::Pointer LogStore::MergeLayouts(const FileId& file, const ObjectLayout::Pointer& ours,
                                             const ObjectLayout::Pointer& theirs,
                                             const std::vector<BlockInterval>& theirsKept) {
  ORVIK_PROFILE_FUNCTION();
  CheckGate();
  Layout::ManagerContext context = MakeContext(nullptr);
  // The blocks the other side wrote since our writes began are those it
  // holds apart from the root our run of commits was made on.
  ObjectLayout::Pointer base;
  // The base is known only if `ours` is the last root this node committed for the file. Otherwise,
  // or when no block is to be kept as theirs, the merge gets an empty base.
  if (const auto run = commitRuns_.find(file);
      !theirsKept.empty() && run != commitRuns_.end() && LayoutMergeHelper::SameLayout(run->second.last, ours)) {
    base = run->second.base;
  }
  const ObjectLayout::Pointer merged = StoreMergedLayout(file, ours, theirs, theirsKept, base, &context, nullptr);
  ORVIK_LOG_INFO(GetLogger(), "Layouts of " << file << " merged: " << ours << " and " << theirs << " as " << merged);
  return merged;
}

std::vector<BlockInterval> LogStore::BlocksChanged(const FileId& file, const ObjectLayout::Pointer& from,
                                                   const ObjectLayout::Pointer& to) {
  ORVIK_PROFILE_FUNCTION();
  CheckGate();
  const ObjectLayout::Pointer& base = from;
  Layout::ManagerContext context = MakeContext(nullptr);
  Context walk;
  walk.managerContext = &context;
  walk.logicalId = file;
  std::optional<std::vector<uint32_t>> apart;
  try {
    apart = LayoutMergeHelper::BlocksApart(base, to, &walk, ObjectStoreRetryStrategy::RetryWithTimeout);
  } catch (const std::exception& error) {
    // A layout the collector took already reads no more: every block
    // counts as changed.
    ORVIK_LOG_WARNING(GetLogger(), "The blocks " << to << " of " << file << " holds apart from " << base
                                                 << " are not known: " << error.what());
  }
  // Reached both when the helper cannot compare the layouts and when reading one failed. The
  // answer is then the full range, so the caller may do too much but misses no change.
  if (!apart) {
    return {BlockInterval{0, std::numeric_limits<uint32_t>::max()}};
  }
  // The set sorts the blocks and drops repeats, as IntervalsOf requires.
  return IntervalsOf(std::set<uint32_t>(apart->begin(), apart->end()));
}

void LogStore::KeepTheirsWhereBothWrote() { keepsTheirsWhereBothWrote_ = true; }

LayoutMerging::CommittedBlocks LogStore::TakeCommittedBlocks(const FileId& file) {
  const auto found = committedBlocks_.find(file);
  if (found == committedBlocks_.end()) {
    return {};
  }
  // The page times are moved out of the entry, so it has to be erased afterwards. The next commit
  // of the file then starts a new entry with its own builtOn.
  CommittedBlocks taken{IntervalsOf(found->second.written), IntervalsOf(found->second.leftTheirs),
                        std::move(found->second.pageTimes), found->second.builtOn.value_or(ObjectLayout::Pointer())};
  committedBlocks_.erase(found);
  return taken;
}

MutableBuffer LogStore::TakeObjectBuffer() {
  // Counts the buffer as in use whether it is a spare or a new empty one; ReturnObjectBuffer uses
  // the count to limit the spares.
  ++objectBuffersInUse_;
  if (spareObjectBuffers_.empty()) {
    return MutableBuffer();
  }
  MutableBuffer buffer = std::move(spareObjectBuffers_.back());
  spareObjectBuffers_.pop_back();
  return buffer;
}

// Keeps no more spares than there are buffers in use. With three puts in flight, the first buffer
// returned is kept (2 in use, 1 spare), the second is dropped (1 and 1), and the third is dropped
// along with the spare (0 in use). An idle store thus holds none. Each take needs exactly one
// return.
void LogStore::ReturnObjectBuffer(MutableBuffer&& buffer) {
  --objectBuffersInUse_;
  // Spares beyond the puts still in flight would only be held: the
  // serializer grows a smaller one itself, so any spare fits.
  while (spareObjectBuffers_.size() > objectBuffersInUse_) {
    spareObjectBuffers_.pop_back();
  }
  if (spareObjectBuffers_.size() < objectBuffersInUse_) {
    spareObjectBuffers_.push_back(std::move(buffer));
  }
}

// Carries one put from layout to commit. The mutex covers the start of the operation and the
// making of the layout, not the upload, so the upload's wait does not hold it.
void LogStore::DataPut(WriteOperation& operation, PutRequest* request) {
  const boost::uuids::uuid physId = uuidGenerator_();
  // The object's bytes are needed until its put has answered, not while
  // the commit waits for earlier writes: from then on the buffer serves a
  // later put.
  struct ObjectBuffer {
    LogStore* store;
    std::optional<MutableBuffer> buffer;
    void Return() {
      // The check lets this run twice: once by hand after the upload and again from the
      // destructor, which does the work only when an error left early.
      if (buffer.has_value()) {
        store->ReturnObjectBuffer(std::move(*buffer));
        buffer.reset();
      }
    }
    ~ObjectBuffer() { Return(); }
  } object{this, TakeObjectBuffer()};
  try {
    MemRange bytes;
    {
      MutexLock lock(*operation.GetMutex());
      operation.Start();
      Layout::ManagerContext context = MakeContext(operation.GetPendingLayout());
      // The range returned refers to the object's buffer, so the buffer must not go back before
      // the upload has answered.
      bytes = prepareLayout_(physId, request, &*object.buffer, &context);
      NoteWrittenBlocks(operation, *request);
    }
    ORVIK_DEBUG_POINT("LogStore.DataPut.Upload");
    AwaitPut(operation, physId, bytes, PutRetry(*request));
  } catch (const std::exception& error) {
    // The operation ends with the error before it is thrown on, and it never reaches
    // CommitInOrder.
    operation.Complete(error);
    throw;
  }
  // Must follow the upload and precede the commit, which can wait a long time for an earlier
  // operation.
  object.Return();
  CommitInOrder(operation);
}

void LogStore::NoteWrittenBlocks(WriteOperation& operation, const PutRequest& request) {
  PendingLayout* pending = operation.GetPendingLayout();
  // The lists are gathered only after KeepTheirsWhereBothWrote was called, as Commit ignores them
  // before that.
  if (!keepsTheirsWhereBothWrote_ || pending == nullptr) {
    return;
  }
  for (const Block& block : request.blocks) {
    // The metadata block has a reserved index and is not a data block, so it does not count as
    // written.
    if (block.index != Block::kMetadataBlockIndex) {
      pending->writtenBlocks.push_back(block.index);
    }
  }
  for (const BlockPageTime& page : request.pageTimes) {
    KeepLaterPageTime(pending->writtenPageTimes, page.blockIndex, page.pageTime);
  }
}

void LogStore::AddWriteTimes(const WriteOperation& operation) {
  performance_.writeActiveTime += operation.GetActiveTimeUs();
  performance_.writePendingCompletionTime += operation.GetPendingCompletionTimeUs();
}

void LogStore::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  ActorRef self = GetSelf().lock();
  // A true result means the request was dealt with there, and none of the checks, counters or
  // traces below apply to this call.
  if (LayoutWriteHelper::RunPutPerBlock(request, self)) {
    return;
  }
  ValidatePutBlocks(request);
  CheckGate();
  const TracedCall traced(
      tracer_, kPutSignature, request->id.objectId,
      request->blocks.empty() ? int32_t{-1} : static_cast<int32_t>(request->blocks.front().index));
  TimedCall timed(performance_.writes, performance_.writeTime);
  WriteOperation operation(request->id.objectId, WriteOperation::kPut, &operations_);
  // Declared after the operation and so destroyed before it, which lets it read the operation's
  // times on success and on failure.
  struct Times {
    LogStore* store;
    WriteOperation* operation;
    ~Times() { store->AddWriteTimes(*operation); }
  } times{this, &operation};
  // A put that starts with the metadata block makes no layout and uploads nothing. It still goes
  // through CommitInOrder, so it takes its turn behind an earlier active write of the file.
  if (request->blocks.front().index == Block::kMetadataBlockIndex) {
    {
      MutexLock lock(*operation.GetMutex());
      operation.Start();
    }
    CommitInOrder(operation);
    return;
  }
  DataPut(operation, request);
}

// Cuts the layout down to `blockCount` blocks and commits it like a put, only with a local buffer
// instead of one from the spares.
void LogStore::TruncateTo(WriteOperation& operation, TruncateRequest* request, uint32_t blockCount) {
  const boost::uuids::uuid physId = uuidGenerator_();
  MutableBuffer buffer;
  try {
    MemRange bytes;
    {
      MutexLock lock(*operation.GetMutex());
      operation.Start();
      Layout::ManagerContext context = MakeContext(operation.GetPendingLayout());
      bytes = LayoutGCHelper::TruncateLayout(physId, request, blockCount, &buffer, &context);
      NoteWrittenBlocks(operation, *request);
    }
    // No bytes means that the cut needs no new object; the operation then goes straight to the
    // commit.
    if (bytes.Size() != 0) {
      AwaitPut(operation, physId, bytes, ObjectStoreRetryStrategy::RetryWithTimeout);
    }
  } catch (const std::exception& error) {
    operation.Complete(error);
    throw;
  }
  CommitInOrder(operation);
}

void LogStore::Truncate(TruncateRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  ValidateTruncateBlocks(request);
  CheckGate();
  const TracedCall traced(tracer_, kTruncateSignature, request->id.objectId,
                          static_cast<int32_t>(request->blocks.front().index));
  TimedCall timed(performance_.writes, performance_.writeTime);
  WriteOperation operation(request->id.objectId, WriteOperation::kTruncate, &operations_);
  const Block& boundary = request->blocks.front();
  // An empty boundary block means the file ends on a block border: index 4 keeps the 4 blocks 0 to
  // 3.
  if (boundary.buffer.Size() == 0) {
    TruncateTo(operation, request, boundary.index);
    AddWriteTimes(operation);
    return;
  }
  // The boundary block keeps part of its data. For index 4 the layout is cut to the 5 blocks 0 to
  // 4, and then a separate put writes the shortened block 4. The order matters, because the put
  // builds on the layout already cut.
  TruncateTo(operation, request, boundary.index + 1);
  AddWriteTimes(operation);
  WriteOperation partial(request->id.objectId, WriteOperation::kPut, &operations_);
  DataPut(partial, request);
  AddWriteTimes(partial);
}

void LogStore::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  CheckGate();
  const TracedCall traced(tracer_, kDeleteSignature, id);
  TimedCall timed(performance_.deletes, performance_.deleteTime);
  // Earlier operations are cancelled and awaited before this one is registered, so the wait cannot
  // include the delete itself.
  operations_.CancelFile(id);
  operations_.AwaitFile(id);
  // The root is about to go, so a later file with the same id must not continue the old run of
  // commits.
  commitRuns_.erase(id);
  WriteOperation operation(id, WriteOperation::kDelete, &operations_);
  {
    MutexLock lock(*operation.GetMutex());
    operation.Start();
  }
  // Locked again and held to the end, over both the removal of the layout and the commit.
  MutexLock lock(*operation.GetMutex());
  try {
    Layout::ManagerContext context = MakeContext(operation.GetPendingLayout());
    LayoutWriteHelper::DeleteLayout(operation.GetFileId(), &context);
  } catch (const std::exception& error) {
    operation.Complete(error);
    throw;
  }
  try {
    operation.Complete();
  } catch (const ObjectStoreException&) {
    // A delete commits even when an earlier write of the file failed.
  }
  // Commits directly and not through CommitInOrder, as the file's earlier operations were awaited
  // above.
  Commit(operation);
  performance_.writeActiveTime += operation.GetActiveTimeUs();
}

std::vector<Block> LogStore::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  CheckGate();
  const TracedCall traced(tracer_, kGetSignature, request->id.objectId, request->interval.first,
                          request->sizeInBlocks);
  TimedCall timed(performance_.reads, performance_.readTime);
  // A prefetch is optional, so it gives up at the first error; an ordinary read retries until a
  // timeout.
  const ObjectStoreRetryStrategy retry = (request->flags & GetRequest::kPrefetchRead) != 0
                                             ? ObjectStoreRetryStrategy::NoRetry
                                             : ObjectStoreRetryStrategy::RetryWithTimeout;
  Layout::ManagerContext context = MakeContext(nullptr);
  const RequestLayout layout = LayoutReadHelper::ReadRequestLayout(*request, &context);
  for (const BlockLayout& block : layout.layouts) {
    // Hands the version of each located block back through the request, next to the returned data.
    request->blockVersions.push_back({block.blockIndex, block.version});
  }
  GetObjectOptions options;
  options.retryStrategy = retry;
  // The second option byte carries the request's reader option.
  options.cacheOnly = (request->flags & GetRequest::kReaderOption) != 0;
  // Built from the addresses of the layout, the options and the request's key, so all three must
  // stay in place until the reads have completed.
  GetDataContext plan(&layout, &options, &request->key);
  for (const BlockLayout& located : layout.layouts) {
    // All blocks are scheduled before anything is awaited; CompleteBlockReads then finishes them
    // together and counts them.
    blockReader_->ScheduleRead(located, &plan);
  }
  return CompleteBlockReads(&plan, ioStats_.get());
}

void LogStore::GetBlockVersions(BlockVersionRequest* request) {
  CheckGate();
  Layout::ManagerContext context = MakeContext(nullptr);
  LayoutReadHelper::ReadBlockVersions(request, &context, ObjectStoreRetryStrategy::RetryWithTimeout);
}

void LogStore::InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) {
  // The observer is held weakly. Without one, or once it is gone, the invalidation is dropped.
  if (ActorRef observer = invalidationObserver_.lock()) {
    // The answer is not awaited, so handling a remote update does not stall on the observer.
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), observer, &BlockStoreInvalidate::InvalidateRange,
                                    id, interval, rangeOnly));
  }
}

void LogStore::SetInvalidationObserver(ActorRefWeak observer) { invalidationObserver_ = std::move(observer); }

void LogStore::OnRemoteUpdates(MetaStoreObserver::MetaStoreTransaction transaction) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_DEBUG_POINT("LogStore.RemoteUpdates");
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    // The stop has deregistered: what still arrives belongs to no reader.
    if (observerIds_.empty()) {
      return;
    }
    const ConstTuple key(update->key);
    if (!layoutKv_->IsActiveLayoutKey(key)) {
      continue;
    }
    // A delete asks for the interval from 0 to 0xFFFFFFFF with rangeOnly set; any other update
    // asks for the whole file, where the interval does not count.
    InvalidateRange(layoutKv_->GetFileId(key), Interval<unsigned int>{0, 0xFFFFFFFFu},
                    update->operation == UpdateOperation::Delete);
  }
}

void LogStore::OnConfigChanged(const Config::SettingList& settings) {
  // Only a change of this one setting triggers a reload. Other settings of the section may change
  // one by one and take effect together when it is touched.
  const bool reconfigure = std::any_of(settings.begin(), settings.end(), [](const Config::Setting& setting) {
    return setting.target == kConfigSection && setting.name == "reconfigureSequence";
  });
  if (!reconfigure) {
    return;
  }
  // Reads the whole section afresh, since the notification need not list the bucket or the prefix.
  const Config::SettingList current =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::GetTargetSettings, kConfigSection);
  for (const Config::Setting& setting : current) {
    if (setting.name == "bucketName") {
      parameters_.bucketName = setting.GetStringValue();
    } else if (setting.name == "objectPrefix") {
      parameters_.objectPrefix = setting.GetStringValue();
    }
  }
  // Comes after the names were updated, so operations that run while this call waits already use
  // the new ones.
  AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::Reconfigure,
            GetClientConnectionParams(current));
}

LogStorePerformance LogStore::GetPerformance() {
  uint64_t queued = 0;
  uint64_t active = 0;
  uint64_t pending = 0;
  operations_.GetCounts(queued, active, pending);
  // These three are set anew from the live operations at each call, while the other counters keep
  // adding up. With 2 queued, 1 active and 3 pending, scheduledWrites is 6.
  performance_.activeWrites = active;
  performance_.pendingCompletionWrites = pending;
  performance_.scheduledWrites = queued + active + pending;
  return performance_;
}

}  // namespace BlockStore
