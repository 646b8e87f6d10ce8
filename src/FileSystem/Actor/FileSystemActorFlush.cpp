// Flushes, backend writes and entries made from templates: small sequences
// of calls handed straight to the stores below the actor.
#include "FileSystem/Actor/FileSystemActor.h"

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Client/PathManager.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"

void FileSystemActor::Flush(const FileHandle& handle) {
  lockedChanges_->Barrier(handle, LockedChanges::Road::Flush);
}

bool FileSystemActor::HoldsUnsentChanges(const FileId& file) {
  // The oldest formats' store has no record of what it has not sent.
  if (synchronizer_ == nullptr || GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return false;
  }
  const auto rangeOf = [](const MutableBufferPair& range) {
    return TupleRange(range.first.GetRange(), range.second.GetRange());
  };
  std::vector<TupleRange> ranges{rangeOf(layoutHelper_->MakeNodeRange(file))};
  if (const std::optional<MutableBufferPair> marks = layoutHelper_->MakeGcMarkerRange(file)) {
    ranges.push_back(rangeOf(*marks));
  }
  return AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreSynchronizerTime::HoldsUnsentChanges, ranges);
}

bool FileSystemActor::HoldsWritesNotWrittenBack(const FileId& file) {
  return AwaitCall(*this, GetCurrentPriority(), fileStore_,
                   &FileStore::FileNodeManagerInternal::HoldsWritesNotWrittenBack, file);
}

void FileSystemActor::FlushFiles(const std::vector<FileId>& ids) {
  // Both flushes run at the same time; the metadata's failure comes first.
  auto metadata = MakeQueryCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
  auto data = MakeQueryCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::Flush, ids);
  metadata->Get(*this);
  data->Get(*this);
}

void FileSystemActor::SetBackendWrites(bool enabled) {
  const ActorRef cache = FindActor("DataCache");
  if (cache == nullptr) {
    return;
  }
  if (enabled) {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::EnableBackendWrites);
  } else {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::DisableBackendWrites);
  }
}

FileHandle FileSystemActor::CreateEntryFromMetaTemplate(const Path& path,
                                                        const FileMetadataTemplate& entryTemplate) {
  // The template names the new entry's place; `path` is the caller's copy of
  // it and is not read.
  static_cast<void>(path);
  LinkId parent;
  pathManager_->CheckCreatePath(Path(entryTemplate.path), true, &parent);
  const EntryKey key = fsManager_->CreateFromTemplate(entryTemplate, FileId(parent));
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::CreateFromMetadata, key.fileId,
            entryTemplate.metadata, ObjectLayout::BasePointer(ObjectLayout::NoBasePointer{}));
  if (!entryTemplate.attributes.empty()) {
    // Each with the visibility it was stored with, so that the copy shows
    // every client what the original showed it.
    SetAttributeHints hints;
    hints.path = entryTemplate.path;
    static_cast<void>(attributeManager_->SetAttributes(key.linkId, key.fileId, entryTemplate.attributes, hints));
  }
  if (entryTemplate.basePointer.has_value()) {
    std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
    batch->Put(layoutHelper_->MakeBasePointerKey(key.fileId),
               layoutHelper_->MakeBasePointerValue(*entryTemplate.basePointer));
    Commit(batch);
  }
  return MakeHandle(key.linkId, key.fileId, key.type, kLiveFileSystemSnapshotId);
}
