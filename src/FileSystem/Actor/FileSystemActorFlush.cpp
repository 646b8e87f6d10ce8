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

namespace {
// A close's push that met another node's change needs one more to carry
// this node's bytes written again over the merge, and the merge of that one
// may, rarely, need another.
constexpr int kLockedFlushPasses = 3;
}  // namespace

void FileSystemActor::Flush(const FileHandle& handle) {
  // What a handle whose lease lapsed wrote must not reach the hub as if it
  // were still the lock's: the next holder may have written since.
  CheckFileLockKept(FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle});
  const auto writes = lockedWriteCounts_.find(handle.fileId);
  const uint64_t writesBefore = writes == lockedWriteCounts_.end() ? 0 : writes->second;
  // Taken before the upload: the locks may go while it runs (a process
  // stopped in it past its lease wakes to the drop), and the handle then
  // counts as lost, not locked, though its change never reached the hub.
  const bool locked = lockedHandles_.contains(handle.handle);
  FlushFiles({handle.fileId});
  if (locked) {
    // What one client closes under a lock, the next holder reads whatever
    // becomes of the first afterwards: the changes are at the hub before the
    // flush (and the close) returns, or it fails saying why. The lease is
    // looked at again before the push: a process stopped while the upload
    // ran may wake after the next holder wrote.
    const FileContext context{handle.linkId, handle.fileId, handle.snapshotId, handle.handle};
    CheckFileLockKept(context);
    // A process stopped here past its lease finds the push gate shut when
    // it wakes: no push goes until what was written under the lapsed locks
    // is dropped.
    ORVIK_DEBUG_POINT("FileSystem.LockedFlush.Push");
    for (int pass = 1;; ++pass) {
      try {
        StartSynchronization();
        AwaitCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
      } catch (const LockLostException&) {
        CheckFileLockKept(context);
        throw;
      }
      // The push answered while the lease held (the metadata store looks
      // at it again as the answer comes): the change reached the hub while
      // the lock was the node's, and the next holder reads it, however long
      // the process is stopped from here. A failure now would say that
      // nothing of it was left behind. Only the locks' loss heard while the
      // push was out fails the close: what was written under them was
      // dropped meanwhile, and the push may have gone without it.
      ORVIK_DEBUG_POINT("FileSystem.LockedFlush.Pushed");
      if (lockLostHandles_.contains(handle.handle)) {
        DiscardLockedWrites();
        ORVIK_THROW(LockLostException(kLockLostText), handle.fileId);
      }
      // A push that met another node's change of the file has the file
      // store merge the two layouts and, once the merge holds, write this
      // node's ranges of the blocks both wrote again on top: the merge at
      // the hub left them out, and they go with the next pass, also where
      // the merge itself went with this one. Where the two changes touch
      // the same bytes the file store drops this node's instead, and the
      // file counts as holding writes not written back until the close
      // fails. What a pass leaves unsent beyond that (the hub out of reach,
      // a refusal it could not settle, behind which the rest waits) must
      // not go later either, once the lock may be another's.
      AwaitPendingInvalidations();
      if (!HoldsUnsentChanges(handle.fileId) && !HoldsWritesNotWrittenBack(handle.fileId)) {
        break;
      }
      if (pass == kLockedFlushPasses) {
        ORVIK_LOG_WARNING(logger_, "The push left changes of "
                                       << handle.fileId << " unsent under the lock of handle " << handle.handle
                                       << ": they are dropped");
        DiscardLockedWrites(handle.fileId);
        ORVIK_THROW(LockLostException(kLockedChangeUnsentText), handle.fileId);
      }
      FlushFiles({handle.fileId});
    }
    ForgetLockedWrites(handle.fileId, writesBefore);
  }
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
