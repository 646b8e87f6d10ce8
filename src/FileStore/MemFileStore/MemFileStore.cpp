#include "FileStore/MemFileStore/MemFileStore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/SyncFileNodeManager.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"

namespace FileStore {

namespace {

uint64_t Now() { return static_cast<uint64_t>(SystemClockNow()); }

/// Files of the in-memory store are never tiered: every access counts for
/// day 1, as the store's own records say.
class FirstDayTiering final : public TieringDataBuilderBase {
 public:
  TieringData MakeTieringData(bool /*current*/) override {
    TieringData tiering;
    tiering.lastAccessDay = 1;
    return tiering;
  }
  void InstrumentedIncrement() override {}
};

}  // namespace

MemFileStore::MemFileStore(uint64_t chunkSize) : chunkSize_(chunkSize) {
  if (chunkSize_ == 0) {
    ORVIK_THROW(InvalidArgumentException());
  }
}

MemFileStore::MemFileStore(uint64_t chunkSize, ActorRef metaStore, uint32_t nodeIndex) : MemFileStore(chunkSize) {
  metaStore_ = std::move(metaStore);
  nodeIndex_ = nodeIndex;
}

MemFileStore::~MemFileStore() = default;

void MemFileStore::OnStart() {
  CallableActor::OnStart();
  if (metaStore_ == nullptr) {
    return;
  }
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  fileMetadataHelper_ = FileMetadataKvHelper::Create(version);
  // Null below format 4, which keeps no node records.
  nodeHelper_ = NodeKvHelper::CreateIfKept(version);
  layoutHelper_ = ObjectLayout::LayoutKvHelper::Create(version);
  FileNodeManager::Params params;
  params.nodeIndex = nodeIndex_;
  params.fileMetadataKvHelper = fileMetadataHelper_.get();
  params.nodeKvHelper = nodeHelper_.get();
  params.layoutKvHelper = layoutHelper_.get();
  params.tieringDataBuilder = std::make_shared<FirstDayTiering>();
  records_ = std::make_unique<SyncFileNodeManager>(metaStore_, this,
                                                   CreateFileNodeManager(version, metaStore_, this, params));
}

void MemFileStore::OnStop() {
  records_.reset();
  CallableActor::OnStop();
}

void MemFileStore::Record(const INodeId& id, const File& file, bool truncate) {
  if (records_ == nullptr) {
    return;
  }
  FileMetadataOperation operation(file.metadata.creationTime, file.metadata.updateTime, file.metadata.size,
                                  file.metadata.size, file.metadata.tiering);
  operation.truncate = truncate;
  records_->UpdateGlobalMetadata(id, operation);
}

void MemFileStore::RecordNew(const FileId& id, const File& file) {
  // The stored node takes the file's own times: a time of its own, taken a
  // moment later, would make a listing and the entry disagree.
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    // The oldest format makes no record from given metadata: the record
    // made takes the file's times from the update that follows.
    records_->Create(id);
    Record(id, file, false);
    return;
  }
  records_->CreateFromMetadata(id, file.metadata, ObjectLayout::NoBasePointer{});
}

// ---- FileStoreBase ---------------------------------------------------------------

MemRange MemFileStore::Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset,
                           const SecureString& /*key*/, const RequestOptions& /*options*/) {
  ORVIK_PROFILE_FUNCTION();
  const std::shared_ptr<File> file = FindOrThrow(id);
  const uint64_t length = buffer->Size();
  const uint64_t size = file->metadata.size;
  if (length == 0 || offset >= size) {
    return MemRange(buffer->Data(), 0);
  }
  const uint64_t count = std::min(length, size - offset);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t position = offset + done;
    const uint64_t inChunk = position % chunkSize_;
    const uint64_t piece = std::min(count - done, chunkSize_ - inChunk);
    auto chunk = file->chunks.find(position / chunkSize_);
    if (chunk == file->chunks.end()) {
      std::memset(buffer->Data() + done, 0, piece);
    } else {
      std::memcpy(buffer->Data() + done, chunk->second.Data() + inChunk, piece);
    }
    done += piece;
  }
  return MemRange(buffer->Data(), count);
}

SharedBytes MemFileStore::GetShared(const INodeId& id, uint64_t offset, uint64_t length, const SecureString& key,
                                    const RequestOptions& options) {
  const std::shared_ptr<File> file = FindOrThrow(id);
  const uint64_t size = file->metadata.size;
  const uint64_t count = offset < size ? std::min(length, size - offset) : 0;
  // Left unfilled: Get writes every byte it reports.
  const std::shared_ptr<char[]> copy = std::make_shared_for_overwrite<char[]>(count);
  BasicMutableBuffer view(copy.get(), count);
  const MemRange filled = Get(id, &view, offset, key, options);
  SharedBytes bytes;
  bytes.Append(copy, filled);
  return bytes;
}

FileStoreBase::PutOutcome MemFileStore::Put(const INodeId& id, MemRange data, uint64_t offset,
                                            const SecureString& /*key*/, const RequestOptions& /*options*/) {
  ORVIK_PROFILE_FUNCTION();
  WriteSegment(data, Segment{id, offset, data.Size()});
  return NoPin;
}

void MemFileStore::WriteSegment(MemRange data, const Segment& segment) {
  ORVIK_PROFILE_FUNCTION();
  const std::shared_ptr<File> file = FindOrThrow(segment.id);
  if (segment.length > std::numeric_limits<uint64_t>::max() - segment.offset) {
    ORVIK_THROW(InvalidArgumentException(), segment.offset, segment.length);
  }
  const uint64_t end = segment.offset + segment.length;
  const uint64_t size = file->metadata.size;
  // The gap between the old end and the offset stays a hole: the bytes past
  // the old end are zero already.
  AddChunks(file.get(), segment.offset, segment.length);
  WriteBytes(file.get(), segment.offset, segment.length, data.Data());
  file->metadata.updateTime = Now();
  file->metadata.size = std::max(size, end);
  Record(segment.id, *file, false);
}

void MemFileStore::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  if (files_.erase(id) != 0 && records_ != nullptr) {
    records_->Delete(id);
  }
}

void MemFileStore::SetEndOfFile(const INodeId& id, uint64_t size, const SecureString& /*key*/) {
  ORVIK_PROFILE_FUNCTION();
  const bool known = files_.count(id) != 0;
  const std::shared_ptr<File> file = FindOrCreate(id);
  if (!known && records_ != nullptr) {
    RecordNew(id, *file);
  }
  if (size < file->metadata.size) {
    CutChunks(file.get(), size);
  }
  file->metadata.updateTime = Now();
  file->metadata.size = size;
  Record(id, *file, true);
}

void MemFileStore::SetUpdateTime(const INodeId& id, uint64_t time, const SecureString& /*key*/) {
  ORVIK_PROFILE_FUNCTION();
  const std::shared_ptr<File> file = FindOrThrow(id);
  file->metadata.updateTime = time;
  Record(id, *file, false);
}

void MemFileStore::FlushAll() {}

void MemFileStore::Flush(const VecINodeIds& /*ids*/) {}

// ---- FileNodeManagerBase ---------------------------------------------------------

bool MemFileStore::GetFileMetadata(const INodeId& id, FileMetadata* out) {
  ORVIK_PROFILE_FUNCTION();
  auto found = files_.find(id);
  if (found == files_.end()) {
    return false;
  }
  if (out != nullptr) {
    *out = found->second->metadata;
  }
  return true;
}

void MemFileStore::Create(const FileId& id) {
  // A new file has size 0 and no chunks. An existing one keeps its chunks as
  // well as its size: sizing its chunks for 0 bytes would leave its bytes
  // without storage.
  const bool known = files_.count(id) != 0;
  const std::shared_ptr<File> file = FindOrCreate(id);
  if (!known && records_ != nullptr) {
    RecordNew(id, *file);
  }
}

void MemFileStore::CreateFromMetadata(const FileId& /*id*/, const FileMetadata& /*metadata*/,
                                      const ObjectLayout::BasePointer& /*basePointer*/) {
  ORVIK_THROW(NotImplementedException());
}

void MemFileStore::InvalidateCache(const VecINodeIds& /*ids*/) {}

void MemFileStore::UpdateLocalMetadata(const INodeId& /*id*/, const FileMetadataOperation& /*operation*/) {}

void MemFileStore::UpdateGlobalMetadata(const INodeId& /*id*/, const FileMetadataOperation& /*operation*/) {}

void MemFileStore::ClearLocalMetadata() {}

bool MemFileStore::IsCached(const INodeId& /*id*/) { return false; }

// ---- FileNodeManagerInternal -----------------------------------------------------

FsEntryState::RemoteData MemFileStore::GetRemoteUploadState(const FileId& /*id*/) {
  return FsEntryState::kNoRemoteUpload;
}

void MemFileStore::AwaitAllPendingInvalidates() {
  ORVIK_PROFILE_FUNCTION();
  if (GetCurrentPriority() == 0) {
    return;
  }
  // The store keeps no invalidations: a call of its own at priority 0 only
  // orders this one behind the messages of that band already queued.
  if (ActorRef self = GetSelf().lock()) {
    AwaitCall(*this, 0, self, &FileNodeManagerInternal::AwaitAllPendingInvalidates);
  }
}

bool MemFileStore::HoldsWritesNotWrittenBack(const FileId& /*id*/) { return false; }

void MemFileStore::DiscardLocalChanges(const VecINodeIds& /*ids*/) {}

void MemFileStore::DropLocalRecords(const VecINodeIds& /*ids*/) {}

// ---- Helpers ---------------------------------------------------------------------

std::shared_ptr<MemFileStore::File> MemFileStore::FindOrThrow(const INodeId& id) const {
  auto found = files_.find(id);
  if (found == files_.end()) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  return found->second;
}

std::shared_ptr<MemFileStore::File> MemFileStore::FindOrCreate(const INodeId& id) {
  auto file = std::make_shared<File>();
  const uint64_t now = Now();
  file->metadata.creationTime = now;
  file->metadata.updateTime = now;
  file->metadata.tiering.lastAccessDay = 1;
  // An existing file is kept; the new one is dropped.
  return files_.emplace(id, std::move(file)).first->second;
}

void MemFileStore::CutChunks(File* file, uint64_t size) const {
  const uint64_t kept = size / chunkSize_ + (size % chunkSize_ != 0 ? 1 : 0);
  file->chunks.erase(file->chunks.lower_bound(kept), file->chunks.end());
  const uint64_t inChunk = size % chunkSize_;
  if (inChunk == 0) {
    return;
  }
  auto last = file->chunks.find(size / chunkSize_);
  if (last != file->chunks.end()) {
    std::memset(last->second.Data() + inChunk, 0, chunkSize_ - inChunk);
  }
}

void MemFileStore::AddChunks(File* file, uint64_t offset, uint64_t length) const {
  if (length == 0) {
    return;
  }
  const uint64_t first = offset / chunkSize_;
  const uint64_t last = (offset + length - 1) / chunkSize_;
  // Room for every index first: a failure between adding a chunk and
  // noting it would leave a chunk without storage.
  std::vector<uint64_t> added;
  added.reserve(last - first + 1);
  try {
    for (uint64_t index = first; index <= last; ++index) {
      auto [chunk, made] = file->chunks.try_emplace(index);
      if (made) {
        added.push_back(index);
        chunk->second = MutableBuffer(chunkSize_);
        std::memset(chunk->second.Data(), 0, chunkSize_);
      }
    }
  } catch (...) {
    for (const uint64_t index : added) {
      file->chunks.erase(index);
    }
    throw;
  }
}

void MemFileStore::WriteBytes(File* file, uint64_t offset, uint64_t length, const char* source) const {
  uint64_t done = 0;
  while (done < length) {
    const uint64_t position = offset + done;
    const uint64_t inChunk = position % chunkSize_;
    const uint64_t piece = std::min(length - done, chunkSize_ - inChunk);
    std::memcpy(file->chunks.at(position / chunkSize_).Data() + inChunk, source + done, piece);
    done += piece;
  }
}

}  // namespace FileStore
