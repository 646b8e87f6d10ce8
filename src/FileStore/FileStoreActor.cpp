#include "FileStore/FileStoreActor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/CallAsync.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/BlockStorePrefetcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Profile/TracedCall.h"
#include "Common/Time/SystemTimeProvider.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileStore/FileStoreSettings.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/SyncFileNodeManager.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"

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
      tieringTimeProvider_(std::make_shared<SystemTimeProvider>("StorageTieringTimeProvider")) {}

FileStoreActor::~FileStoreActor() = default;

void FileStoreActor::OnStart() {
  CallableActor::OnStart();
  memCache_ = std::make_unique<BlockStore::MemCacheBlockStore>(downstream_);
  if (snapshotId_ != FileStore::kNoSnapshot) {
    memCache_->SetMaxSize(33554432);
    memCache_->SetPrefetchAllowed(false);
  }
  prefetcher_ = std::make_unique<BlockStore::BlockStorePrefetcher>(GetSelf().lock(), memCache_.get());
  // The group's defaults until the configuration manager serves the group.
  Config::SettingList settings;
  for (const Config::SettingDefinition& definition : Config::GetFileStoreSettings()) {
    settings.push_back(Config::MakeDefaultSetting(definition));
  }
  uint64_t stuckStateInterval = 0;
  for (const Config::Setting& setting : settings) {
    if (setting.name == "StuckStateInterval") {
      stuckStateInterval = SecondsToNs(setting.GetUInt64());
    }
  }
  memCache_->ApplySettings(settings);
  const std::string name = GetHost() != nullptr ? GetHost()->GetName() : std::string("FileStore");
  tracer_ = &EventTracerManager::Instance().GetTracer(LowerCase(name));
  fileStore_ = BuildFileStore(FileStore::Settings{stuckStateInterval});
}

void FileStoreActor::OnStop() {
  fileStore_.reset();
  nodeHelper_.reset();
  fileMetadataHelper_.reset();
  layoutHelper_.reset();
  if (prefetcher_ != nullptr) {
    prefetcher_->AwaitFetchIos();
    prefetcher_.reset();
  }
  if (memCache_ != nullptr) {
    memCache_->StopCache();
  }
  CallableActor::OnStop();
}

std::unique_ptr<FileStore> FileStoreActor::BuildFileStore(const FileStore::Settings& settings) {
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  layoutHelper_ = ObjectLayout::LayoutKvHelper::Create(version);
  fileMetadataHelper_ = FileMetadataKvHelper::Create(version);
  nodeHelper_ = NodeKvHelper::Create(version);
  std::shared_ptr<TieringDataBuilderBase> tiering =
      TieringDataBuilderFactory::Build({tieringTimeProvider_, version, TodayProviderMode::SystemTime});
  FileNodeManager::Params params;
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

FileStoreBase::PutOutcome FileStoreActor::Put(const INodeId& id, MemRange data, uint64_t offset,
                                              const SecureString& key, const RequestOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::Put", id, data.Size(), offset);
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
  return AwaitPutUnguarded(id, data, key, options, interval);
}

FileStoreBase::PutOutcome FileStoreActor::AwaitPutUnguarded(const INodeId& id, MemRange data,
                                                            const SecureString& key, const RequestOptions& options,
                                                            const OffsetInterval& interval) {
  BlockVector boundary = AwaitGetPartialBoundaryBlocks(id, interval, key, options);
  FileStore::PreparedPutOperation prepared =
      fileStore_->PreparePutWithBlocksOperation(id, data, key, options, interval, std::move(boundary));
  prefetcher_->Put(&prepared.request);
  fileStore_->UpdateLocalMetadata(prepared.request.id.objectId, prepared.operation);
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
  // The size is read under the whole-file lock: read before it, a write
  // still under way could grow the file past `size` after the choice, and a
  // truncation would turn into an extension.
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kWholeFile);
  FileMetadata metadata;
  const bool exists = GetFileMetadata(id, &metadata);
  if (size < metadata.size) {
    AwaitTruncateUnguarded(id, size, exists ? metadata.creationTime : static_cast<uint64_t>(SystemClockNow()), key);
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
  fileStore_->CommitTruncation(id, prepared.operation);
}

void FileStoreActor::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  TracedCall traced(tracer_, "FileStoreActor::Delete", id);
  BlockStore::AwaitableBlockRangeGuard lock(&objectLocks_, LockKey(id), kWholeFile);
  ScopedAction invalidate([this, &id] { fileStore_->InvalidateCache({id}); });
  try {
    prefetcher_->Delete(id);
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
  if (GetCurrentPriority() == 0) {
    return;
  }
  // Priority 0's band is served in arrival order: a call of its own at that
  // priority returns after every message queued there before it.
  if (ActorRef self = GetSelf().lock()) {
    AwaitCall(*this, 0, self, &FileNodeManagerInternal::AwaitAllPendingInvalidates);
  }
}

}  // namespace FileStore
