#include "FileStore/FileStoreActor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <compare>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "Actors/ActorEvent.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/CallAsync.h"
#include "Actors/PeerDeregistration.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Interface/LayoutMerging.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/BlockStorePrefetcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Profile/TracedCall.h"
#include "Common/Time/SystemTimeProvider.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileStoreSettings.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/SyncFileNodeManager.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"

namespace FileStore {

namespace {

/// The file's metadata block.
constexpr BlockStore::BlockInterval kMetadataRange{BlockStore::Block::kMetadataBlockIndex, 0xFFFFFFFF};
/// Every block of the file, its metadata block included.
constexpr BlockStore::BlockInterval kWholeFile{0, 0xFFFFFFFF};

BlockStore::ExtendedObjectId LockKey(const INodeId& id) { return BlockStore::ExtendedObjectId(id); }

FileStoreBase::PutOutcome OutcomeOf(const BlockStore::PutRequest& request) {
  if ((request.flags & BlockStore::PutRequest::kPin) == 0) {
    return FileStoreBase::NoPin;
  }
  return request.pinned ? FileStoreBase::Pinned : FileStoreBase::NotPinned;
}

/// The bytes of the blocks the commits wrote whose last write by this node
/// (the data cache's page time of it, in `written`) they carried; those
/// blocks leave `written`, which may be null (no write's time known).
std::vector<OffsetInterval> CarriedBytes(const std::vector<BlockStore::BlockInterval>& committed,
                                         const std::map<uint32_t, uint64_t>& sent,
                                         std::map<uint32_t, uint64_t>* written, uint64_t blockSize) {
  std::vector<OffsetInterval> carried;
  for (const BlockStore::BlockInterval& blocks : committed) {
    for (uint32_t block = blocks.first; block < blocks.end; ++block) {
      // A write of the block that came while its upload was under way gave
      // its page a later time than the bytes the upload read: that write
      // is not at the hub, and no range of the block counts as there until
      // a commit carries the page it went to.
      if (written != nullptr) {
        const auto last = written->find(block);
        const auto time = sent.find(block);
        if (last != written->end() && time != sent.end()) {
          if (last->second > time->second) {
            continue;
          }
          written->erase(last);
        }
      }
      const uint64_t begin = uint64_t{block} * blockSize;
      if (!carried.empty() && carried.back().end == begin) {
        carried.back().end += blockSize;
      } else {
        carried.push_back(OffsetInterval{begin, begin + blockSize});
      }
    }
  }
  return carried;
}

/// What the boundary blocks `read` of a write hold of its bytes below the
/// size the file had: what the write overwrites, as a read of the file then
/// gave it (zeros past a block's data, and for a block that came back
/// without any: a hole).
WrittenRanges::Pieces FoundBytes(const OffsetInterval& interval, uint64_t sizeBefore,
                                 const std::vector<uint32_t>& read, const BlockVector& boundary,
                                 uint64_t blockSize) {
  WrittenRanges::Pieces found;
  for (const uint32_t index : read) {
    const uint64_t start = uint64_t{index} * blockSize;
    const uint64_t begin = std::max(interval.begin, start);
    const uint64_t end = std::min({interval.end, start + blockSize, sizeBefore});
    if (begin >= end) {
      continue;
    }
    std::string bytes(end - begin, '\0');
    const auto block = std::find_if(boundary.begin(), boundary.end(),
                                    [&](const BlockStore::Block& held) { return held.index == index; });
    const uint64_t skip = begin - start;
    if (block != boundary.end() && skip < block->buffer.Size()) {
      const uint64_t held = std::min<uint64_t>(end - begin, block->buffer.Size() - skip);
      bytes.replace(0, held, block->buffer.Data() + skip, held);
    }
    found.emplace_back(begin, std::move(bytes));
  }
  return found;
}

constexpr const char* kConfigManagerName = "ClientConfigManager";
constexpr const char* kSchedulerName = "ObjectScheduler";
constexpr const char* kDataCacheName = "DataCache";
constexpr const char* kLogStoreName = "LogStore";
constexpr const char* kSettingsGroup = "FileStore";
constexpr const char* kUseInstrumentedToday = "StorageTiering.UseInstrumentedToday";
constexpr const char* kPerformTieringAging = "StorageTiering.PerformTieringAging";
/// The stamps of one file's written ranges beyond which those the hub holds
/// are ended at once, rather than at the next merge.
constexpr size_t kStampsKept = 8;

/// The stuck-state interval of the last "StuckStateInterval" of the list, in
/// nanoseconds; `current` when the list has none.
uint64_t StuckStateIntervalOf(const Config::SettingList& settings, uint64_t current) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "StuckStateInterval") {
      current = SecondsToNs(setting.GetUInt64());
    }
  }
  return current;
}

/// Whether a bound of an evicted range is a key of one node's own records.
bool IsNodeRangeBound(const NodeKvHelper& nodes, const MutableBuffer& bound) {
  return nodes.IsNodeRecordKey(ConstTuple(bound.GetRange()));
}

bool IsNodeRange(const NodeKvHelper& nodes, const TupleRange& range) {
  return IsNodeRangeBound(nodes, range.start) || IsNodeRangeBound(nodes, range.end);
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

FileStoreActor::FileStoreActor(const Params& params)
    : downstream_(params.downstream),
      metaStore_(params.metaStore),
      nodeIndex_(params.nodeIndex),
      snapshotId_(params.snapshotId),
      blockSize_(BlockStore::BlockBuffer::BlockDataSize()),
      timeSync_(params.timeSync),
      borrowWrittenBytes_(params.borrowWrittenBytes),
      tieringTimeProvider_(std::make_shared<SystemTimeProvider>("StorageTieringTimeProvider", params.clockFactory)) {
}

FileStoreActor::~FileStoreActor() = default;

void FileStoreActor::OnStart() {
  CallableActor::OnStart();
  rewritesDone_ = std::make_unique<ActorEvent>(this, true);
  updatesEnded_ = std::make_unique<ActorEvent>(this, true);
  formerRunPagesKnown_ = std::make_unique<ActorEvent>(this, true);
  memCache_ = std::make_unique<BlockStore::MemCacheBlockStore>(downstream_);
  if (snapshotId_ != FileStore::kNoSnapshot) {
    memCache_->SetMaxSize(33554432);
    memCache_->SetPrefetchAllowed(false);
  }
  prefetcher_ = std::make_unique<BlockStore::BlockStorePrefetcher>(GetSelf().lock(), memCache_.get());
  RegisterStageEvents();
  const Config::SettingList settings = RegisterForSettings();
  const uint64_t stuckStateInterval = StuckStateIntervalOf(settings, 0);
  memCache_->ApplySettings(settings);
  const std::string name = GetHost() != nullptr ? GetHost()->GetName() : std::string(kSettingsGroup);
  tracer_ = &EventTracerManager::Instance().GetTracer(LowerCase(name));
  fileStore_ = BuildFileStore(FileStore::Settings{stuckStateInterval, borrowWrittenBytes_});
  if (timeSync_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), timeSync_, &TimeSyncActorBase::RegisterObserver, MakeHubTimeHandler());
  }
  RegisterWithMetaStore();
}

void FileStoreActor::OnStop() {
  const Logger& logger = GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance();
  DeregisterFromPeer(logger, "metadata store", [this] { DeregisterFromMetaStore(); });
  if (timeSync_ != nullptr) {
    DeregisterFromPeer(logger, "time sync", [this] {
      AwaitCall(*this, GetCurrentPriority(), timeSync_, &TimeSyncActorBase::DeregisterObserver,
                MakeHubTimeHandler());
    });
  }
  conflicts_.reset();
  // A call of the data cache (a finished upload's metadata) may be parked
  // inside the file store: it resumes into the store, so the store goes
  // only once the call has ended.
  if (fileStore_ != nullptr) {
    fileStore_->AwaitCallsUnderWay();
  }
  laidAgain_.clear();
  logStore_.reset();
  fileStore_.reset();
  nodeHelper_.reset();
  fileMetadataHelper_.reset();
  layoutHelper_.reset();
  DeregisterStageEvents();
  if (prefetcher_ != nullptr) {
    prefetcher_->AwaitFetchIos();
    prefetcher_.reset();
  }
  if (memCache_ != nullptr) {
    memCache_->StopCache();
  }
  CallableActor::OnStop();
}

std::shared_ptr<EventHandlerBase<const HubTimeInfo&>> FileStoreActor::MakeHubTimeHandler() const {
  return std::make_shared<ActorEventHandler<TimeSync, const HubTimeInfo&>>(GetSelf().lock(),
                                                                           &TimeSync::OnHubTimeInfo);
}

std::shared_ptr<EventHandlerBase<unsigned int>> FileStoreActor::MakeWindowHandler() const {
  return std::make_shared<ActorEventHandler<BlockStore::PrefetcherControl, unsigned int>>(
      GetSelf().lock(), &BlockStore::PrefetcherControl::SetMaxPrefetchRequests);
}

std::shared_ptr<EventHandlerBase<bool>> FileStoreActor::MakeCacheStateHandler() const {
  return std::make_shared<ActorEventHandler<BlockStore::PrefetcherControl, bool>>(
      GetSelf().lock(), &BlockStore::PrefetcherControl::SetCacheAvailable);
}

void FileStoreActor::RegisterStageEvents() {
  // The prefetch limit follows the scheduler's download window; the window
  // comes at once, and again whenever it changes.
  if (const ActorRef scheduler = FindActor(kSchedulerName)) {
    AwaitCall(*this, GetCurrentPriority(), scheduler, &StoreSchedulerEventSource::AddDownloadWindowHandler,
              MakeWindowHandler());
  }
  // Prefetching stops while the data cache is off; the state in force now
  // is asked once, later changes come as events.
  if (const ActorRef cache = FindActor(kDataCacheName)) {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::AddStateObserver,
              MakeCacheStateHandler());
    const BlockStore::CacheInfo info =
        AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::GetCacheInfo);
    prefetcher_->SetCacheAvailable(info.enabled);
    if (info.enabled) {
      AwaitNoteFormerRunPages(cache);
    }
  }
}

void FileStoreActor::DeregisterStageEvents() {
  if (const ActorRef scheduler = FindActor(kSchedulerName)) {
    AwaitCall(*this, GetCurrentPriority(), scheduler, &StoreSchedulerEventSource::RemoveDownloadWindowHandler,
              MakeWindowHandler());
  }
  if (const ActorRef cache = FindActor(kDataCacheName)) {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::RemoveStateObserver,
              MakeCacheStateHandler());
  }
}

Config::SettingList FileStoreActor::RegisterForSettings() {
  const ActorRef manager = FindActor(kConfigManagerName);
  if (manager == nullptr) {
    ORVIK_THROW(InvalidStateException("The file store found no configuration manager"), kConfigManagerName);
  }
  const std::string name = GetHost() != nullptr ? GetHost()->GetName() : std::string(kSettingsGroup);
  Config::SettingList settings = AwaitCall(*this, GetCurrentPriority(), manager,
                                           &ConfigManagerBase::RegisterObserver, name, std::string(kSettingsGroup));
  if (settings.empty()) {
    settings = AwaitCall(*this, GetCurrentPriority(), manager, &ConfigManagerBase::GetTargetSettings,
                         std::string(kSettingsGroup));
  }
  return settings;
}

void FileStoreActor::RegisterWithMetaStore() {
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  keepsWrittenRanges_ = version >= KelsumVersion::V7;
  // The log store reads and writes the layouts' objects; the strategy runs
  // on this actor, while the metadata store waits for its answer.
  LayoutMerger merger = [this](const FileId& file, const ObjectLayout::Pointer& ours,
                               const ObjectLayout::Pointer& theirs) { return MergeLayouts(file, ours, theirs); };
  conflicts_ = CreateFileNodeConflicts(version, fileMetadataHelper_.get(), layoutHelper_.get(), nodeHelper_.get(),
                                       std::move(merger));
  const MetaStoreObservable::KeyFilter filter = fileMetadataHelper_->GetMetadataNotificationFilter();
  observerId_ = AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::RegisterObserver, filter,
                          GetSelf().lock(), MetaStoreObservable::Scope::CachedKeys);
  updatesMeant_ =
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::GetObserverProgress, observerId_);
  if (version >= KelsumVersion::V4) {
    const MetaStoreEvictionControl::RangeFilter nodeRanges = [nodes = nodeHelper_](const TupleRange& range) {
      return IsNodeRange(*nodes, range);
    };
    evictionId_ = AwaitCall(*this, GetCurrentPriority(), metaStore_,
                            &MetaStoreEvictionControl::RegisterEvictionObserver, nodeRanges, GetSelf().lock());
  }
  if (snapshotId_ == FileStore::kNoSnapshot) {
    resolutionId_ = AwaitCall(*this, GetCurrentPriority(), metaStore_,
                              &ConflictResolvable::RegisterResolutionStrategy, filter, GetSelf().lock());
    // This store writes its ranges again over the blocks a commit leaves to
    // another node (AwaitNoteBlocksLeftTheirs).
    if (const ActorRef logStore = FindActor(kLogStoreName); logStore != nullptr && keepsWrittenRanges_) {
      AwaitCall(*this, GetCurrentPriority(), logStore, &BlockStore::LayoutMerging::KeepTheirsWhereBothWrote);
      logStore_ = logStore;
    }
  }
}

ObjectLayout::Pointer FileStoreActor::MergeLayouts(const FileId& file, const ObjectLayout::Pointer& ours,
                                                   const ObjectLayout::Pointer& theirs) {
  const ActorRef logStore = FindActor(kLogStoreName);
  if (logStore == nullptr) {
    return ObjectLayout::Pointer();
  }
  // Our layout is still the file's: the read gives our bytes. A block both
  // sides wrote can keep one side's copy only; theirs is kept and our bytes
  // go on top once the merge holds, so that both are in the block.
  Rewrite rewrite = ReadUnsentRanges(file);
  // Without a base known (no write-back of ours noted) our own changes
  // count as theirs too: then their bytes tell.
  rewrite.changed = AwaitBlocksChanged(file, writtenRanges_.Base(file).value_or(ours), theirs);
  rewrite.known = writtenRanges_.KnownOf(file);
  rewrite.cut = writtenRanges_.HoldsCut(file);
  if (writtenRanges_.Holds(file) && (rewrite.cut || Meets(rewrite))) {
    // Both changed blocks of our ranges, or we cut the file: whether the
    // two changes lie apart shows only in their bytes, which are read once
    // their root holds. Until then one side stays whole, as the strategy
    // chooses it.
    rewrite.merged = theirs;
    rewrites_[file] = std::move(rewrite);
    return ObjectLayout::Pointer();
  }
  const ObjectLayout::Pointer merged =
      AwaitCall(*this, GetCurrentPriority(), logStore, &BlockStore::LayoutMerging::MergeLayouts, file, ours, theirs,
                BlocksOf(rewrite));
  if (merged.type != ObjectLayout::Pointer::Uninitialized && !rewrite.pieces.empty()) {
    rewrite.merged = merged;
    rewrites_[file] = std::move(rewrite);
  }
  return merged;
}

std::vector<BlockInterval> FileStoreActor::AwaitBlocksChanged(const FileId& file, const ObjectLayout::Pointer& from,
                                                              const ObjectLayout::Pointer& to) {
  const ActorRef logStore = FindActor(kLogStoreName);
  if (logStore == nullptr) {
    return {BlockInterval{0, 0xFFFFFFFF}};
  }
  std::vector<BlockInterval> changed;
  for (const BlockStore::BlockInterval& blocks :
       AwaitCall(*this, GetCurrentPriority(), logStore, &BlockStore::LayoutMerging::BlocksChanged, file, from, to)) {
    changed.push_back(BlockInterval{blocks.first, blocks.end});
  }
  return changed;
}

FileStoreActor::Rewrite FileStoreActor::ReadUnsentRanges(const FileId& file) {
  if (writtenRanges_.Peek(file).ranges.empty()) {
    return Rewrite();
  }
  const Version synced = AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreSynchronizerTime::GetSyncTime);
  writtenRanges_.EndAtHub(file, synced);
  return ReadRanges(file, writtenRanges_.Peek(file));
}

FileStoreActor::Rewrite FileStoreActor::ReadRanges(const FileId& file, WrittenRanges::Taken taken) {
  Rewrite rewrite;
  for (const OffsetInterval& range : taken.ranges) {
    MutableBuffer buffer(range.Size());
    const MemRange read = AwaitGetUnguarded(file, range.begin, taken.key, RequestOptions(), &buffer);
    if (read.Size() != 0) {
      rewrite.pieces.emplace_back(range.begin, std::string(read.Data(), read.Size()));
    }
  }
  rewrite.key = std::move(taken.key);
  return rewrite;
}

std::vector<BlockStore::BlockInterval> FileStoreActor::BlocksOf(const Rewrite& rewrite) const {
  std::vector<BlockStore::BlockInterval> blocks;
  for (const auto& [offset, bytes] : rewrite.pieces) {
    const BlockInterval piece = fileStore_->ToBlockRange(OffsetInterval{offset, offset + bytes.size()});
    if (!blocks.empty() && blocks.back().end >= piece.first) {
      blocks.back().end = std::max(blocks.back().end, piece.end);
    } else {
      blocks.push_back(BlockStore::BlockInterval{piece.first, piece.end});
    }
  }
  return blocks;
}

ScopedAction FileStoreActor::BeginRewrite(const FileId& file) {
  if (rewritesUnderWay_++ == 0) {
    rewritesDone_->Reset();
  }
  const auto entry = filesRewritten_.insert(file);
  return ScopedAction([this, entry] {
    filesRewritten_.erase(entry);
    if (--rewritesUnderWay_ == 0) {
      rewritesDone_->Set();
    }
  });
}

void FileStoreActor::AwaitRewriteOf(const INodeId& id) {
  while (filesRewritten_.contains(id)) {
    rewritesDone_->Await();
  }
}

void FileStoreActor::AwaitRemoteUpdatesTaken(const FileId& file) {
  if (updatesMeant_ == nullptr) {
    return;
  }
  const uint64_t meant = updatesMeant_->meant.load(std::memory_order_acquire);
  // A message names its files as it begins: a call of another file need not
  // wait for a rebase that reads another node's blocks.
  const auto taken = [&] { return (updatesBegun_ >= meant && !filesUpdated_.contains(file)) || observerId_ == 0; };
  while (!taken()) {
    ORVIK_DEBUG_POINT("FileStore.RemoteUpdates.Awaited");
    updatesEnded_->Reset();
    updatesEnded_->Await();
  }
}

void FileStoreActor::AwaitCachedPagesChecked(const FileId& file) {
  // The log store's notice of the same change has the data cache check the
  // file's pages too, but in its own time. A write of part of a block that
  // came first would start from a page of the block's older version, under
  // the layout that names the newer one: its push would meet no conflict,
  // and the other node's bytes of the block would be gone. Reads and writes
  // of the file wait for this call (AwaitRemoteUpdatesTaken).
  const ActorRef cache = FindActor(kDataCacheName);
  if (cache == nullptr) {
    return;
  }
  try {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheInvalidationControl::InvalidateFiles,
              std::vector<FileId>{file});
  } catch (const std::exception& error) {
    // The check stays queued in the data cache, which tries it again; the
    // committer of the change must not fail for it.
    ORVIK_LOG_WARNING(
        GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance(),
        "The check of the cached pages of " << file << " against its new layout failed: " << error.what());
  }
}

void FileStoreActor::AwaitLayAgain(const FileId& file, Rewrite rewrite) {
  // Under the whole file's lock the ranges read are all there are: a write
  // under way ends first and its range is among them, and one that comes
  // meanwhile goes on top of the rewrite, never under it.
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(file), kWholeFile);
  // What this node wrote since its last write-back waits in pages that
  // still hold the other node's old bytes of their blocks; read now, it is
  // the newest of this node's bytes and goes on top.
  Rewrite fresh = ReadRanges(file, writtenRanges_.PeekFresh(file));
  if (!fresh.pieces.empty()) {
    std::move(fresh.pieces.begin(), fresh.pieces.end(), std::back_inserter(rewrite.pieces));
    rewrite.key = std::move(fresh.key);
  }
  const bool cut = rewrite.cut || writtenRanges_.HoldsCut(file);
  if (rewrite.pieces.empty() && !cut) {
    return;
  }
  // The pages of the blocks go, those not written back too, and the memory
  // cache's copies, which the reads above may have just taken from them:
  // the puts read the blocks from below, as the root that came in has them.
  if (const ActorRef cache = FindActor(kDataCacheName)) {
    for (const BlockStore::BlockInterval& blocks : BlocksOf(rewrite)) {
      AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::BlockStoreInvalidate::InvalidateRange, file, blocks,
                true);
    }
  }
  if (memCache_ != nullptr) {
    memCache_->InvalidateCachedFiles({file});
  }
  ORVIK_DEBUG_POINT("FileStore.LayAgain.PagesDropped");
  // Laid on top of the other node's change of the same bytes, or over a
  // cut, ours would leave neither version: theirs, at the hub first, stays
  // whole then.
  if (cut || !AwaitLeftAlone(file, rewrite)) {
    AwaitGiveWay(file);
    return;
  }
  for (const auto& [offset, bytes] : rewrite.pieces) {
    AwaitPutUnguarded(file, MemRange(bytes.data(), bytes.size()), rewrite.key, RequestOptions(),
                      OffsetInterval{offset, offset + bytes.size()});
  }
}

bool FileStoreActor::Meets(const Rewrite& rewrite) const {
  for (const auto& [offset, bytes] : rewrite.pieces) {
    if (!PartsInChangedBlocks(rewrite, offset, bytes.size()).empty()) {
      return true;
    }
  }
  return false;
}

std::vector<OffsetInterval> FileStoreActor::PartsInChangedBlocks(const Rewrite& rewrite, uint64_t offset,
                                                                 uint64_t length) const {
  std::vector<OffsetInterval> parts;
  for (const BlockInterval& blocks : rewrite.changed) {
    const uint64_t begin = std::max(offset, uint64_t{blocks.first} * blockSize_);
    const uint64_t end = std::min(offset + length, uint64_t{blocks.end} * blockSize_);
    if (begin < end) {
      parts.push_back(OffsetInterval{begin, end});
    }
  }
  return parts;
}

bool FileStoreActor::AwaitLeftAlone(const FileId& file, const Rewrite& rewrite) {
  const WrittenRanges::Known current = writtenRanges_.KnownOf(file);
  const std::vector<const WrittenRanges::Known*> known{&rewrite.known, &current};
  for (const auto& [offset, bytes] : rewrite.pieces) {
    for (const OffsetInterval& part : PartsInChangedBlocks(rewrite, offset, bytes.size())) {
      MutableBuffer buffer(part.Size());
      const MemRange read = AwaitGetUnguarded(file, part.begin, rewrite.key, RequestOptions(), &buffer);
      std::string theirs(read.Data(), read.Size());
      // Past the end of their version the file reads as zeros.
      theirs.resize(part.Size(), '\0');
      if (!WrittenRanges::Agrees(known, part.begin, theirs, bytes.substr(part.begin - offset, part.Size()))) {
        return false;
      }
    }
  }
  return true;
}

void FileStoreActor::AwaitGiveWay(const FileId& file) {
  ORVIK_LOG_WARNING(GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance(),
                    "This node's change of " << file
                                             << " met another node's change of the same bytes, or a cut of the "
                                                "file: it is dropped, the file keeps the other node's version");
  AwaitDropLocalChanges({file});
  filesGivenWay_.insert(file);
}

bool FileStoreActor::AwaitRewrite(const FileId& file, const MetaStoreRemoteUpdate& update) {
  const auto found = rewrites_.find(file);
  if (found == rewrites_.end() || !update.value) {
    return false;
  }
  const std::optional<ObjectLayout::Pointer> root = layoutHelper_->ParseRootPointer(*update.value);
  if (!root) {
    return false;
  }
  Rewrite rewrite = std::move(found->second);
  rewrites_.erase(found);
  if (!std::is_eq(*root <=> rewrite.merged)) {
    return false;
  }
  const ScopedAction done = BeginRewrite(file);
  try {
    // The blocks the merge kept of theirs are read from below: the data
    // cache's clean copies of ours go first.
    if (const ActorRef cache = FindActor(kDataCacheName)) {
      AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheInvalidationControl::InvalidateFiles,
                std::vector<FileId>{file});
    }
    AwaitLayAgain(file, std::move(rewrite));
  } catch (const std::exception& error) {
    NoteRewriteFailed(file, "the merge", error);
  }
  return true;
}

bool FileStoreActor::RootChanged(const MetaStoreRemoteUpdate& update) const {
  if (!update.value) {
    return false;
  }
  const std::optional<ObjectLayout::Pointer> root = layoutHelper_->ParseRootPointer(*update.value);
  if (!root) {
    return false;
  }
  if (!update.previousValue) {
    return true;
  }
  const std::optional<ObjectLayout::Pointer> previous = layoutHelper_->ParseRootPointer(*update.previousValue);
  return !previous || !std::is_eq(*previous <=> *root);
}

void FileStoreActor::AwaitNoteBlocksLeftTheirs(const FileId& file,
                                               const std::vector<BlockStore::BlockInterval>& left) {
  if (left.empty() || !writtenRanges_.Holds(file)) {
    return;
  }
  Rewrite rewrite = ReadUnsentRanges(file);
  std::erase_if(rewrite.pieces, [&](const std::pair<uint64_t, std::string>& piece) {
    const BlockInterval blocks =
        fileStore_->ToBlockRange(OffsetInterval{piece.first, piece.first + piece.second.size()});
    return std::none_of(left.begin(), left.end(), [&](const BlockStore::BlockInterval& kept) {
      return blocks.first < kept.end && kept.first < blocks.end;
    });
  });
  if (rewrite.pieces.empty()) {
    return;
  }
  // Counted from now: a read of the file, a sync and a drop of what was
  // written under a lock wait for it, and the upload that brought it has
  // yet to end before its pages may go.
  auto [entry, made] = laidAgain_.try_emplace(file);
  LayAgain& noted = entry->second;
  if (made) {
    entry->second.underWay = BeginRewrite(file);
    noted.rewrite.changed.clear();
    noted.rewrite.known = writtenRanges_.KnownOf(file);
    noted.rewrite.cut = writtenRanges_.HoldsCut(file);
  }
  // Of the blocks the other node's root changed, those both wrote are the
  // ones whose bytes matter here.
  for (const BlockStore::BlockInterval& blocks : left) {
    noted.rewrite.changed.push_back(BlockInterval{blocks.first, blocks.end});
  }
  std::move(rewrite.pieces.begin(), rewrite.pieces.end(), std::back_inserter(noted.rewrite.pieces));
  noted.rewrite.key = std::move(rewrite.key);
  if (made) {
    if (const ActorRef self = GetSelf().lock()) {
      SendCall(self, &FileStoreRewriting::LayAgainOverTheirs, file);
    }
  }
}

void FileStoreActor::LayAgainOverTheirs(FileId file) {
  const auto found = laidAgain_.find(file);
  if (found == laidAgain_.end()) {
    return;
  }
  LayAgain noted = std::move(found->second);
  laidAgain_.erase(found);
  // A deletion of the file meanwhile forgot its ranges: nothing is laid.
  if (fileStore_ == nullptr || !writtenRanges_.Holds(file)) {
    return;
  }
  try {
    AwaitLayAgain(file, std::move(noted.rewrite));
  } catch (const std::exception& error) {
    NoteRewriteFailed(file, "the blocks its commit left to another node", error);
  }
}

void FileStoreActor::AwaitRebase(const FileId& file, const MetaStoreRemoteUpdate& update) {
  // Ranges already written back went up in a layout of their own, which
  // meets the other's as a conflict; the same root again (this node's own
  // change, a change of other fields) changed no block. A write of the file
  // under way has no range yet, but read its blocks before the root came:
  // its page holds their old copy but for its own bytes, and its range is
  // laid again too once it has ended (AwaitLayAgain waits for it).
  if (!RootChanged(update) || (!writtenRanges_.HasFresh(file) && !filesWritten_.contains(file))) {
    return;
  }
  const ScopedAction done = BeginRewrite(file);
  try {
    // A cut the hub holds is the new root's too.
    writtenRanges_.EndAtHub(
        file, AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreSynchronizerTime::GetSyncTime));
    // Our fresh writes were made on the root the new one replaced.
    Rewrite rewrite;
    if (update.previousValue) {
      if (const std::optional<ObjectLayout::Pointer> from = layoutHelper_->ParseRootPointer(*update.previousValue)) {
        rewrite.changed = AwaitBlocksChanged(file, *from, *layoutHelper_->ParseRootPointer(*update.value));
      }
    }
    AwaitLayAgain(file, std::move(rewrite));
  } catch (const std::exception& error) {
    NoteRewriteFailed(file, "the root that came in", error);
  }
}

void FileStoreActor::NoteRewriteFailed(const FileId& file, const char* over, const std::exception& error) {
  ORVIK_LOG_WARNING(
      GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance(),
      "The bytes this node wrote of " << file << " were not written again over " << over << ": " << error.what());
  filesNotLaidAgain_.insert(file);
}

void FileStoreActor::AwaitNoteFormerRunPages(const ActorRef& cache) {
  // Before the cache is open no write of this run reaches it: what it holds
  // dirty then is the former run's. A snapshot's store writes nothing.
  if (formerRunPagesNoted_ || snapshotId_ != FileStore::kNoSnapshot) {
    return;
  }
  formerRunPagesNoted_ = true;
  formerRunPagesKnown_->Reset();
  const ScopedAction known([this] { formerRunPagesKnown_->Set(); });
  try {
    formerRunPages_ = AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::GetDirtyObjects);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance(),
                      "The data cache did not say which files a former run left unsent: " << error.what());
  }
}

void FileStoreActor::AwaitDropFormerRunPages(const FileId& file, const MetaStoreRemoteUpdate& update) {
  formerRunPagesKnown_->Await();
  const auto found = formerRunPages_.find(file);
  if (found == formerRunPages_.end() || !keepsWrittenRanges_ || !RootChanged(update)) {
    return;
  }
  formerRunPages_.erase(found);
  // Under the whole file's lock: a write of this run that comes meanwhile
  // waits, and is never dropped with them; one that came in the wait for
  // the lock makes the pages its own too.
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(file), kWholeFile);
  if (!writtenRanges_.Peek(file).ranges.empty()) {
    return;
  }
  const Logger& logger = GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance();
  ORVIK_LOG_WARNING(logger, "Another node's change of "
                                << file
                                << " came in before what a former run of this node left of it in the data cache "
                                   "went back: that is dropped, the file reads as the hub holds it");
  try {
    if (const ActorRef cache = FindActor(kDataCacheName)) {
      // Counted as a rewrite: the file's reads and a sync wait for the
      // pages' drop. Not beyond it: the drop of the records below waits for
      // the file's rewrites to end.
      const ScopedAction dropping = BeginRewrite(file);
      AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheInvalidationControl::DiscardFiles,
                std::vector<FileId>{file});
    }
    DiscardLocalChanges({file});
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger,
                      "What a former run of this node left of " << file << " was not dropped: " << error.what());
  }
}

void FileStoreActor::DeregisterFromMetaStore() {
  if (observerId_ != 0) {
    const uint32_t id = observerId_;
    // Zero first: updates still being handled stop at their next record.
    observerId_ = 0;
    // No more messages come: no call waits for them.
    updatesMeant_.reset();
    updatesEnded_->Set();
    AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::DeregisterObserver, id);
  }
  if (evictionId_ != 0) {
    const uint32_t id = evictionId_;
    evictionId_ = 0;
    AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreEvictionControl::DeregisterEvictionObserver, id);
  }
  if (resolutionId_ != 0) {
    const uint32_t id = resolutionId_;
    resolutionId_ = 0;
    AwaitCall(*this, GetCurrentPriority(), metaStore_, &ConflictResolvable::DeregisterResolutionStrategy, id);
  }
}

std::unique_ptr<FileStore> FileStoreActor::BuildFileStore(const FileStore::Settings& settings) {
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  layoutHelper_ = ObjectLayout::LayoutKvHelper::Create(version);
  fileMetadataHelper_ = FileMetadataKvHelper::Create(version);
  // Formats below 4 keep no node records; their file node manager reads
  // none.
  nodeHelper_ = NodeKvHelper::CreateIfKept(version);
  const TodayProviderMode mode =
      ORVIK_DEBUG_CONDITION(kUseInstrumentedToday) ? TodayProviderMode::Instrumented : TodayProviderMode::SystemTime;
  std::shared_ptr<TieringDataBuilderBase> tiering =
      TieringDataBuilderFactory::Build({tieringTimeProvider_, version, mode});
  if (DebugPointManager::IsEnabled()) {
    // Once per process: the first file store built with debugging on keeps
    // the handler, whatever is linked later.
    static std::atomic<bool> agingRegistered{false};
    if (!agingRegistered.exchange(true)) {
      DebugPointManager::Instance().RegisterHandler(
          kPerformTieringAging, [tiering](const std::string& /*argument*/) { tiering->InstrumentedIncrement(); });
    }
  }
  FileNodeManager::Params params;
  params.logger = GetHost() != nullptr ? &GetHost()->GetLogger() : &LoggingSystem::Instance();
  params.tracer = tracer_;
  params.nodeIndex = nodeIndex_;
  params.snapshotId = snapshotId_;
  params.fileMetadataKvHelper = fileMetadataHelper_.get();
  params.nodeKvHelper = nodeHelper_.get();
  params.tieringDataBuilder = tiering;
  params.layoutKvHelper = layoutHelper_.get();
  params.cacheSize = 4096;
  auto manager = std::make_unique<SyncFileNodeManager>(metaStore_, this,
                                                       CreateFileNodeManager(version, metaStore_, this, params));
  return std::make_unique<FileStore>(std::move(manager), std::move(tiering), settings, nodeIndex_, snapshotId_);
}

// ---- FileStoreBase ---------------------------------------------------------------

MemRange FileStoreActor::Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset, const SecureString& key,
                             const RequestOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::Get", id, buffer->Size(), offset);
  AwaitRemoteUpdatesTaken(FileId(id));
  AwaitRewriteOf(id);
  return AwaitGetUnguarded(id, offset, key, options, buffer);
}

MemRange FileStoreActor::AwaitGetUnguarded(const INodeId& id, uint64_t offset, const SecureString& key,
                                           const RequestOptions& options, BasicMutableBuffer* buffer) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t length = buffer->Size();
  FileStore::PreparedGetOperation prepared = fileStore_->PrepareGetRequest(id, offset, length, key, options, {});
  const OffsetInterval interval = ClipInterval(offset, prepared.operation.fileSize, length);
  if (prepared.request) {
    BlockStore::CachedResult cached = prefetcher_->GetCached(&*prepared.request);
    if (!cached.blocks.empty()) {
      fileStore_->ProcessCachedBlocks(cached.blocks, interval, buffer);
      prefetcher_->NotifyCacheHit(*prepared.request, cached);
    }
    if (cached.remainder != nullptr) {
      const BlockVector fetched = prefetcher_->FetchAndFillCache(cached.remainder.get());
      fileStore_->ProcessFetchedBlocks(prepared.operation.fileSize, offset, cached.remainder->interval.first,
                                       ToBlockPointers(fetched), buffer);
    }
  }
  return fileStore_->FinishGet(id, offset, buffer, prepared.operation);
}

SharedBytes FileStoreActor::GetShared(const INodeId& id, uint64_t offset, uint64_t length, const SecureString& key,
                                      const RequestOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::GetShared", id, length, offset);
  AwaitRemoteUpdatesTaken(FileId(id));
  AwaitRewriteOf(id);
  FileStore::PreparedGetOperation prepared = fileStore_->PrepareGetRequest(id, offset, length, key, options, {});
  const OffsetInterval interval = ClipInterval(offset, prepared.operation.fileSize, length);
  SharedBlockVector blocks;
  if (prepared.request) {
    BlockStore::CachedResult cached = prefetcher_->GetCached(&*prepared.request);
    if (!cached.blocks.empty()) {
      prefetcher_->NotifyCacheHit(*prepared.request, cached);
    }
    blocks = std::move(cached.owners);
    if (cached.remainder != nullptr) {
      BlockVector fetched = prefetcher_->FetchAndFillCache(cached.remainder.get());
      for (BlockStore::Block& block : fetched) {
        blocks.push_back(std::make_shared<const BlockStore::Block>(std::move(block)));
      }
    }
  }
  SharedBytes bytes = fileStore_->ShareFromBlocks(interval, blocks);
  if (length != 0) {
    fileStore_->RefreshTieringData(id, &prepared.operation);
  }
  return bytes;
}

FileStoreBase::PutOutcome FileStoreActor::Put(const INodeId& id, MemRange data, uint64_t offset,
                                              const SecureString& key, const RequestOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::Put", id, data.Size(), offset);
  AwaitRemoteUpdatesTaken(FileId(id));
  if (data.Size() != 0) {
    return AwaitPut(id, data, offset, key, options);
  }
  return AwaitExtend(id, offset, key, options);
}

FileStoreBase::PutOutcome FileStoreActor::AwaitPut(const INodeId& id, MemRange data, uint64_t offset,
                                                   const SecureString& key, const RequestOptions& options) {
  const OffsetInterval interval{offset, offset + data.Size()};
  const BlockInterval range = fileStore_->ToBlockRange(interval);
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), {range.first, range.end});
  const auto written = filesWritten_.insert(FileId(id));
  localRecordsToDrop_.erase(FileId(id));
  const ScopedAction ended([this, written] { filesWritten_.erase(written); });
  return AwaitPutUnguarded(id, data, key, options, interval);
}

FileStoreBase::PutOutcome FileStoreActor::AwaitPutUnguarded(const INodeId& id, MemRange data,
                                                            const SecureString& key, const RequestOptions& options,
                                                            const OffsetInterval& interval) {
  BlockVector boundary = AwaitGetPartialBoundaryBlocks(id, interval, key, options);
  // What the write overwrites, where it read it, tells later whether
  // another node's version changed the same bytes.
  uint64_t sizeBefore = 0;
  WrittenRanges::Pieces found;
  if (keepsWrittenRanges_) {
    sizeBefore = fileStore_->GetFileSize(id, false);
    found = FoundBytes(interval, sizeBefore, fileStore_->BoundaryBlocks(interval, sizeBefore), boundary, blockSize_);
  }
  FileStore::PreparedPutOperation prepared =
      fileStore_->PreparePutWithBlocksOperation(id, data, key, options, interval, std::move(boundary));
  prefetcher_->Put(&prepared.request);
  fileStore_->UpdateLocalMetadata(prepared.request.id.objectId, prepared.operation);
  if (keepsWrittenRanges_) {
    writtenRanges_.Add(id, interval, key, sizeBefore, found, data);
    filesGivenWay_.erase(FileId(id));
    // Its pages hold this run's ranges now, which a merge or a root that
    // comes in lays again: they are the former run's no more.
    formerRunPages_.erase(id);
    if (!prepared.request.pageTimes.empty()) {
      std::map<uint32_t, uint64_t>& written = pageTimesWritten_[FileId(id)];
      for (const BlockStore::BlockPageTime& page : prepared.request.pageTimes) {
        if (page.blockIndex != BlockStore::Block::kMetadataBlockIndex) {
          written[page.blockIndex] = page.pageTime;
        }
      }
    }
  }
  return OutcomeOf(prepared.request);
}

BlockVector FileStoreActor::AwaitGetPartialBoundaryBlocks(const INodeId& id, const OffsetInterval& interval,
                                                          const SecureString& key, const RequestOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  const FileStore::GetRequestPtrs requests = fileStore_->PrepareBoundaryBlockRequests(id, interval, key, options);
  if (requests.empty()) {
    return {};
  }
  return AwaitFetchBlocks(id, requests);
}

BlockVector FileStoreActor::AwaitFetchBlocks(const INodeId& id, const FileStore::GetRequestPtrs& requests) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::AwaitFetchBlocks", id, requests.back()->interval.first);
  BlockVector blocks;
  for (const std::shared_ptr<BlockStore::GetRequest>& request : requests) {
    BlockVector answer = prefetcher_->Get(request.get());
    if (!answer.empty()) {
      blocks.push_back(std::move(answer.front()));
    }
  }
  return blocks;
}

FileStoreBase::PutOutcome FileStoreActor::AwaitExtend(const INodeId& id, uint64_t offset, const SecureString& key,
                                                      const RequestOptions& options) {
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kMetadataRange);
  return AwaitExtendUnguarded(id, offset, key, options);
}

FileStoreBase::PutOutcome FileStoreActor::AwaitExtendUnguarded(const INodeId& id, uint64_t offset,
                                                               const SecureString& key,
                                                               const RequestOptions& options) {
  localRecordsToDrop_.erase(FileId(id));
  FileStore::PreparedPutOperation prepared = fileStore_->PrepareExtendOperation(id, offset, key, options);
  prefetcher_->Put(&prepared.request);
  fileStore_->UpdateLocalMetadata(prepared.request.id.objectId, prepared.operation);
  return OutcomeOf(prepared.request);
}

void FileStoreActor::SetUpdateTime(const INodeId& id, uint64_t time, const SecureString& key) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::SetUpdateTime", id, time);
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kMetadataRange);
  AwaitSetUpdateTimeUnguarded(id, time, key);
}

void FileStoreActor::AwaitSetUpdateTimeUnguarded(const INodeId& id, uint64_t time, const SecureString& key) {
  FileStore::PreparedPutOperation prepared = fileStore_->PrepareTimeUpdateOperation(id, time, key);
  prefetcher_->Put(&prepared.request);
  fileStore_->UpdateLocalMetadata(prepared.request.id.objectId, prepared.operation);
}

void FileStoreActor::SetEndOfFile(const INodeId& id, uint64_t size, const SecureString& key) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::SetEndOfFile", id, size);
  AwaitRemoteUpdatesTaken(FileId(id));
  // The size is read under the whole-file lock: read before it, a write
  // still under way could grow the file past `size` after the choice, and a
  // truncation would turn into an extension.
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kWholeFile);
  FileMetadata metadata;
  const bool exists = GetFileMetadata(id, &metadata);
  if (size < metadata.size) {
    AwaitTruncateUnguarded(id, size, exists ? metadata.creationTime : static_cast<uint64_t>(SystemClockNow()), key);
    // Committed by now: from its metadata time on, until the hub holds it,
    // the cut lies apart from no other node's change.
    if (keepsWrittenRanges_) {
      writtenRanges_.NoteCut(id, AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreModTime::GetModTime));
    }
    return;
  }
  // The whole-file lock covers the metadata block the extension would lock.
  AwaitExtendUnguarded(id, size, key, RequestOptions());
}

void FileStoreActor::AwaitTruncateUnguarded(const INodeId& id, uint64_t size, uint64_t creationTime,
                                            const SecureString& key) {
  std::optional<BlockStore::GetRequest> request = fileStore_->CreateTruncateGetRequest(id, size, key);
  BlockVector fetched;
  if (request) {
    fetched = prefetcher_->Get(&*request);
  }
  FileStore::PreparedTruncateOperation prepared =
      fileStore_->PrepareTruncateOperation(id, size, creationTime, key, &fetched);
  prefetcher_->Truncate(&prepared.request);
  writtenRanges_.Cut(id, size);
  // The data cache makes the new size the file's as one of the steps it
  // records; without one the size follows the cut here.
  if (!prepared.request.sizeCommitted) {
    fileStore_->CommitTruncation(id, prepared.operation);
  }
}

void FileStoreActor::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::Delete", id);
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kWholeFile);
  ScopedAction invalidate([this, &id] { fileStore_->InvalidateCache({id}); });
  try {
    prefetcher_->Delete(id);
    writtenRanges_.Forget(id);
    formerRunPages_.erase(id);
    filesNotLaidAgain_.erase(id);
    filesGivenWay_.erase(id);
    pageTimesWritten_.erase(id);
    ORVIK_DEBUG_POINT("FileStore.Delete.BlocksReleased");
    fileStore_->Delete(id);
  } catch (const InvalidKeyException&) {
    // The file was already unknown: deleted is what the caller asked for.
  }
}

void FileStoreActor::FlushAll() { prefetcher_->FlushAll(); }

void FileStoreActor::Flush(const VecINodeIds& ids) { prefetcher_->Flush(ids); }

// ---- FileNodeManagerBase ---------------------------------------------------------

bool FileStoreActor::GetFileMetadata(const INodeId& id, FileMetadata* out) {
  return fileStore_->GetMetadata(id, out);
}

void FileStoreActor::Create(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->Create(id);
}

void FileStoreActor::CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                                        const ObjectLayout::BasePointer& basePointer) {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->CreateFromMetadata(id, metadata, basePointer);
}

void FileStoreActor::InvalidateCache(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->InvalidateCache(ids);
  if (memCache_ != nullptr) {
    memCache_->InvalidateCachedFiles(ids);
  }
}

void FileStoreActor::UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->UpdateLocalMetadata(id, operation);
}

void FileStoreActor::UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->UpdateGlobalMetadata(id, operation);
  // The former run's pages of the file went back: the hub meets them as any
  // change of this node's.
  formerRunPages_.erase(id);
  // The blocks the write-backs committed since the last of these calls;
  // none known without a log store, where every fresh range counts as
  // carried.
  std::optional<BlockStore::LayoutMerging::CommittedBlocks> committed;
  if (logStore_ != nullptr) {
    committed = AwaitCall(*this, GetCurrentPriority(), logStore_, &BlockStore::LayoutMerging::TakeCommittedBlocks,
                          FileId(id));
    AwaitNoteBlocksLeftTheirs(id, committed->leftTheirs);
  }
  // A write-back of the file has committed its layout, at a metadata time
  // no later than this node's time now: once the hub holds this node's
  // changes up to that, it holds the ranges of the blocks it carried.
  if (writtenRanges_.HasFresh(id)) {
    std::vector<OffsetInterval> carried;
    if (committed) {
      const auto written = pageTimesWritten_.find(id);
      carried = CarriedBytes(committed->written, committed->pageTimes,
                             written != pageTimesWritten_.end() ? &written->second : nullptr, blockSize_);
      if (written != pageTimesWritten_.end() && written->second.empty()) {
        pageTimesWritten_.erase(written);
      }
    }
    writtenRanges_.Stamp(id, AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreModTime::GetModTime),
                         committed ? &carried : nullptr, committed ? committed->builtOn : ObjectLayout::Pointer());
    if (writtenRanges_.StampCount(id) > kStampsKept) {
      writtenRanges_.EndAtHub(
          id, AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreSynchronizerTime::GetSyncTime));
    }
  }
  ORVIK_DEBUG_POINT("FileStore.GlobalMetadata.Updated");
}

void FileStoreActor::ClearLocalMetadata() {
  ORVIK_PROFILE_FUNCTION();
  fileStore_->ClearLocalMetadata();
}

bool FileStoreActor::IsCached(const INodeId& id) {
  ORVIK_PROFILE_FUNCTION();
  return fileStore_->IsCached(id);
}

// ---- FileNodeManagerInternal -----------------------------------------------------

FsEntryState::RemoteData FileStoreActor::GetRemoteUploadState(const FileId& id) {
  return fileStore_->GetRemoteUploadState(id);
}

void FileStoreActor::AwaitAllPendingInvalidates() {
  if (GetCurrentPriority() != 0) {
    // Priority 0's band is served in arrival order: a call of its own at
    // that priority returns after every message queued there before it.
    if (ActorRef self = GetSelf().lock()) {
      AwaitCall(*this, 0, self, &FileNodeManagerInternal::AwaitAllPendingInvalidates);
    }
    return;
  }
  while (rewritesUnderWay_ != 0) {
    rewritesDone_->Await();
  }
}

bool FileStoreActor::HoldsWritesNotWrittenBack(const FileId& id) {
  return writtenRanges_.HasFresh(id) || filesNotLaidAgain_.contains(id) || filesGivenWay_.contains(id);
}

void FileStoreActor::DiscardLocalChanges(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  // What this node wrote of the files is no longer its own: neither a merge
  // nor a root that comes in may lay it again. A rewrite of one under way
  // ends first (its puts note their ranges anew). Its puts, and those of a
  // rewrite that ran since the caller had the data cache drop the files'
  // pages (it read, with them gone, the other node's bytes in place of this
  // node's), left pages of their own: those go again.
  for (bool waited = true; waited;) {
    waited = false;
    for (const INodeId& id : ids) {
      if (filesRewritten_.contains(id)) {
        AwaitRewriteOf(id);
        waited = true;
      }
    }
  }
  AwaitDropLocalChanges(ids);
}

void FileStoreActor::DropLocalRecords(const VecINodeIds& ids) {
  for (const INodeId& id : ids) {
    try {
      BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kWholeFile);
      // A write since the drop made the record its own again.
      if (localRecordsToDrop_.erase(FileId(id)) == 0) {
        continue;
      }
      fileStore_->DropLocalRecord(id);
    } catch (const std::exception& error) {
      ORVIK_LOG_WARNING(GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance(),
                        "The local record of " << id << " was not dropped with its changes: " << error.what());
    }
  }
}

void FileStoreActor::AwaitDropLocalChanges(const VecINodeIds& ids) {
  for (const INodeId& id : ids) {
    writtenRanges_.Forget(id);
    rewrites_.erase(id);
    filesNotLaidAgain_.erase(id);
    filesGivenWay_.erase(id);
    pageTimesWritten_.erase(id);
  }
  if (const ActorRef cache = FindActor(kDataCacheName); cache && !ids.empty()) {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheInvalidationControl::DiscardFiles,
              std::vector<FileId>(ids.begin(), ids.end()));
  }
  fileStore_->DiscardLocalChanges(ids);
  localRecordsToDrop_.insert(ids.begin(), ids.end());
  // The size this node's local record holds names bytes of the dropped
  // writes, and the record may have reached the hub before them: read back
  // from there it would make the file that long again, the next holder's
  // bytes followed by zeros. It is this node's no more. In a call of its
  // own, which reads the record from the hub: the drop waits for no hub.
  static_cast<void>(
      MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &FileNodeManagerInternal::DropLocalRecords, ids));
  if (memCache_ != nullptr) {
    memCache_->InvalidateCachedFiles(ids);
  }
}

// ---- Events ----------------------------------------------------------------------

void FileStoreActor::OnHubTimeInfo(const HubTimeInfo& sample) { tieringTimeProvider_->ApplyHubTimeSample(sample); }

void FileStoreActor::OnRemoteUpdates(MetaStoreObserver::MetaStoreTransaction transaction) {
  std::vector<std::multiset<FileId>::iterator> named;
  if (fileMetadataHelper_ != nullptr) {
    for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
      if (fileMetadataHelper_->IsMetadataKey(update->key)) {
        named.push_back(filesUpdated_.insert(fileMetadataHelper_->GetNodeId(update->key)));
      }
    }
  }
  ++updatesBegun_;
  updatesEnded_->Set();
  const ScopedAction ended([this, named = std::move(named)] {
    for (const auto& file : named) {
      filesUpdated_.erase(file);
    }
    updatesEnded_->Set();
  });
  ORVIK_DEBUG_POINT("FileStore.RemoteUpdates");
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    // Each record may park; a stop that came meanwhile ends the loop.
    if (observerId_ == 0 || fileStore_ == nullptr) {
      return;
    }
    const ConstTuple& key = update->key;
    if (!fileMetadataHelper_->IsMetadataKey(key)) {
      continue;
    }
    const FileId id = fileMetadataHelper_->GetNodeId(key);
    const bool global = fileMetadataHelper_->IsGlobalMetadataKey(key);
    if (global && memCache_ != nullptr) {
      memCache_->InvalidateCachedFiles({id});
    }
    fileStore_->InvalidateCache({id});
    if (global) {
      AwaitDropFormerRunPages(id, *update);
      // A merge has had the pages checked before it laid its ranges again.
      if (!AwaitRewrite(id, *update)) {
        AwaitRebase(id, *update);
        // After the rebase, which tells this node's pages of the blocks the
        // other node changed by their versions. A change of other fields
        // changed no block, and a file whose records went (a delete, a
        // drop's removal) has no layout to check against: the log store's
        // notice drops its pages whole.
        if (RootChanged(*update)) {
          AwaitCachedPagesChecked(id);
        }
      }
    }
  }
}

void FileStoreActor::OnRangeEvicted(const TupleRange& range) {
  if (fileStore_ == nullptr || nodeHelper_ == nullptr || !IsNodeRange(*nodeHelper_, range)) {
    return;
  }
  // The begin key names the node even when only the end key is one of its
  // records.
  fileStore_->InvalidateCache({nodeHelper_->GetNodeId(ConstTuple(range.start.GetRange()))});
}

void FileStoreActor::OnConfigChanged(const Config::SettingList& settings) {
  if (GetHost() == nullptr || GetHost()->GetState() != ActorState::RUNNING) {
    return;
  }
  fileStore_->SetStuckStateInterval(StuckStateIntervalOf(settings, fileStore_->GetStuckStateInterval()));
  memCache_->ApplySettings(settings);
}

std::vector<TransactionUpdates> FileStoreActor::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  if (conflicts_ == nullptr) {
    return {};
  }
  return conflicts_->ResolveConflict(conflicts);
}

ResolutionStrategy::KeyFilter FileStoreActor::GetKeyFilter() { return {}; }

// ---- Stage controls --------------------------------------------------------------

BlockStore::MemCachePerformance FileStoreActor::GetMemCachePerformance() { return memCache_->GetPerformance(); }

void FileStoreActor::SetMemCacheEnabled(bool enable) { memCache_->SetEnabled(enable); }

BlockStore::PrefetcherInfo FileStoreActor::GetInfo() { return prefetcher_->GetInfo(); }

void FileStoreActor::SetPrefetcherEnabled(bool enabled) { prefetcher_->SetEnabled(enabled); }

bool FileStoreActor::IsEnabled() { return prefetcher_->IsEnabled(); }

void FileStoreActor::SetCacheAvailable(bool available) {
  prefetcher_->SetCacheAvailable(available);
  if (available) {
    if (const ActorRef cache = FindActor(kDataCacheName)) {
      AwaitNoteFormerRunPages(cache);
    }
  }
}

void FileStoreActor::SetFileSystemActor(ActorRef fileSystem) {
  prefetcher_->SetFileSystemActor(std::move(fileSystem));
}

BlockStore::PrefetcherPerformance FileStoreActor::GetPrefetcherPerformance() {
  return prefetcher_->GetPerformance();
}

void FileStoreActor::SetMaxPrefetchRequests(uint32_t requests) { prefetcher_->SetMaxPrefetchRequests(requests); }

void FileStoreActor::Fetch(const BlockStore::GetRequest& request, BlockStore::Fetcher::Callback callback) {
  // After the stop the prefetcher and the manager the callback reports to
  // are gone.
  if (prefetcher_ != nullptr) {
    prefetcher_->Fetch(request, std::move(callback));
  }
}

void FileStoreActor::FetchAsync(const BlockStore::GetRequest& request, BlockStore::Fetcher::Callback callback) {
  if (prefetcher_ != nullptr) {
    prefetcher_->FetchAsync(request, std::move(callback));
  }
}

}  // namespace FileStore
