// Reading, writing and the sizes of files, and the steering of metadata
// synchronisation. The actor moves no blocks itself: it checks rights and
// limits, fetches the file's data key and makes one awaited call on the file
// store.
#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>
#include <exception>
#include <stop_token>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/FileNodeManager.h"
#include "MetaStore/Interface/SynchronizerControl.h"

namespace {

/// Every file-store call of reads, writes and size changes goes at this
/// priority.
constexpr MessagePriority kFileStorePriority = 5;

/// The file store's options for a read: an external file's content is
/// stored as it is.
FileStore::RequestOptions ReadOptions(bool plainContent) {
  return plainContent ? FileStore::RequestOptions(FileStore::RequestOption::PlainContent)
                      : FileStore::RequestOptions();
}

}  // namespace

ShareAccess::Access FileSystemActor::CheckReadAccess(const FileContext& context) {
  RecordUserActivity();
  lockedChanges_->CheckMade(context);
  // Under a lock whose lease lapsed the bytes may be another holder's to
  // change: they are not read as the lock's.
  lockedChanges_->CheckKept(context);
  // One look-up of the link's access data gives both the right to read and
  // the data key: a read is short enough on a cached file for a second
  // walk of the key chains to show.
  return fsHelper_->CheckedAccess(context.linkId, Permissions(Permission::Read));
}

size_t FileSystemActor::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  ShareAccess::Access access = CheckReadAccess(context);
  // A failure of any step (the file's records gone, also meanwhile) reaches
  // the caller: taking it for the end of the file would hand out a short
  // file. The store clips the read to the file's size itself, in the same
  // call: asking for the size first would cost every read a second round
  // trip to the store.
  ORVIK_DEBUG_POINT("FileSystem.Read.Begin");
  const MemRange filled =
      AwaitCall(*this, kFileStorePriority, fileStore_, &FileStore::FileStoreBase::Get, context.fileId, buffer,
                offset, std::move(access.fwdKey), ReadOptions(HasPlainContent(context.fileId)));
  // A process stopped in the read past its lease wakes with bytes the next
  // holder may have changed meanwhile.
  lockedChanges_->CheckKept(context);
  return static_cast<size_t>(filled.Size());
}

SharedBytes FileSystemActor::ReadShared(const FileContext& context, uint64_t offset, uint64_t length) {
  ShareAccess::Access access = CheckReadAccess(context);
  // The key moves into the call: a copy is one more allocation and wipe on
  // every read.
  ORVIK_DEBUG_POINT("FileSystem.Read.Begin");
  SharedBytes bytes =
      AwaitCall(*this, kFileStorePriority, fileStore_, &FileStore::FileStoreBase::GetShared, context.fileId, offset,
                length, std::move(access.fwdKey), ReadOptions(HasPlainContent(context.fileId)));
  lockedChanges_->CheckKept(context);
  return bytes;
}

void FileSystemActor::Write(const FileContext& context, MemRange data, uint64_t offset) {
  RecordUserActivity();
  lockedChanges_->CheckMade(context);
  const ShareAccess::Access access = fsHelper_->CheckedAccess(context.linkId, Permissions(Permission::Write));
  VerifyExternalFileAccess(context.fileId, DesiredAccess::kWrite);
  const FileContext locked = lockedChanges_->UnderLock(context);
  lockedChanges_->CheckKept(locked);
  fsHelper_->StorageAndDataLimitReachedCheck();
  lockedChanges_->BeforeChange(locked);
  CheckOffset(offset, data.Size(), params_.fileSizeLimit);
  ORVIK_DEBUG_POINT("FileSystem.Write.Begin");
  PutData(context, data, offset, access.fwdKey);
  lockedChanges_->AfterChange(locked);
}

uint64_t FileSystemActor::Append(const FileContext& context, MemRange data) {
  RecordUserActivity();
  lockedChanges_->CheckMade(context);
  const ShareAccess::Access access = fsHelper_->CheckedAccess(context.linkId, Permissions(Permission::Write));
  VerifyExternalFileAccess(context.fileId, DesiredAccess::kWrite);
  const FileContext locked = lockedChanges_->UnderLock(context);
  lockedChanges_->CheckKept(locked);
  fsHelper_->StorageAndDataLimitReachedCheck();
  lockedChanges_->BeforeChange(locked);
  // The calls of this actor interleave where they await the file store: an
  // append that read the end while another was writing there would write
  // over it. One append of a file at a time, from reading its end to the
  // end of its write.
  const std::shared_ptr<MutexMapGuard> held = MutexMapGuard::Lock(&appends_, context.fileId);
  FileMetadata metadata;
  if (!GetFileMetadata(context.fileId, &metadata)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), context.fileId);
  }
  const uint64_t offset = metadata.size;
  CheckOffset(offset, data.Size(), params_.fileSizeLimit);
  PutData(context, data, offset, access.fwdKey);
  lockedChanges_->AfterChange(locked);
  return offset;
}

void FileSystemActor::PutData(const FileContext& context, MemRange data, uint64_t offset, const SecureString& key) {
  // The pinning manager keeps entries by the links their paths lead
  // through. Written data of a pinned file is pinned as it enters the
  // cache: left unpinned it could be evicted once uploaded, and the file
  // would no longer be there offline.
  const FileId pinKey(context.linkId);
  const bool pinned = pinningManager_->IsPinned(pinKey);
  const FileStore::RequestOptions options =
      pinned ? FileStore::RequestOptions(FileStore::RequestOption::Pin) : FileStore::RequestOptions();
  const FileStore::FileStoreBase::PutOutcome outcome =
      AwaitCall(*this, kFileStorePriority, fileStore_, &FileStore::FileStoreBase::Put, context.fileId, data, offset,
                key, options);
  // The file was pinned or unpinned while the write was out, or the cache
  // could not pin the blocks: the preload of the file brings its state in
  // line.
  if (pinningManager_->IsPinned(pinKey) != pinned || outcome == FileStore::FileStoreBase::NotPinned) {
    pinningManager_->OnFileWritten(pinKey);
  }
}

void FileSystemActor::SetEndOfFileById(const FileContext& context, uint64_t size) {
  RecordUserActivity();
  lockedChanges_->CheckMade(context);
  fsHelper_->CheckPermissions(context.linkId, Permissions(Permission::Write));
  VerifyExternalFileAccess(context.fileId, DesiredAccess::kWrite);
  // A path call's own handle holds no lock: the file's lock, held through
  // the program's handle, covers the change all the same.
  const FileContext locked = lockedChanges_->UnderLock(context);
  lockedChanges_->CheckKept(locked);
  fsHelper_->StorageAndDataLimitReachedCheck();
  lockedChanges_->BeforeChange(locked);
  CheckOffset(size, 0, params_.fileSizeLimit);
  const SecureString key = DataKey(context.linkId);
  AwaitCall(*this, kFileStorePriority, fileStore_, &FileStore::FileStoreBase::SetEndOfFile, context.fileId, size,
            key);
  lockedChanges_->AfterChange(locked);
}

void FileSystemActor::SetEndOfFile(const Path& path, uint64_t size) {
  RecordUserActivity();
  // A missing file is not made, no attribute is checked and no lock taken.
  const FileHandle handle = OpenInternal(path, DesiredAccess::kWrite, 0, FileSystem::LockingOptions{});
  if (handle.type == FsEntry::Type::Dir) {
    // A directory has no contents to cut or extend (and no handle to close).
    ORVIK_THROW(IsDirException("This is a directory."), path);
  }
  std::exception_ptr failure;
  try {
    // Through the virtual slot: a derived actor reaches its own version.
    SetEndOfFileById(FileContext{handle.linkId, handle.fileId, handle.snapshotId, handle.handle}, size);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed outside the handler: closing awaits the locking client.
  Close(handle);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FileSystemActor::FlushAll() {
  // Both flushes run at the same time; the metadata's failure comes first.
  auto metadata = MakeQueryCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
  auto data = MakeQueryCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::FlushAll);
  metadata->Get(*this);
  data->Get(*this);
}

void FileSystemActor::SuspendSync() {
  if (synchronizer_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), synchronizer_, &SynchronizerControl::SuspendSync);
  }
}

void FileSystemActor::ResumeSync() {
  if (synchronizer_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), synchronizer_, &SynchronizerControl::ResumeSync);
  }
}

bool FileSystemActor::StartSynchronization(const std::stop_token& withdrawal) {
  if (synchronizer_ == nullptr) {
    return true;
  }
  if (!withdrawal.stop_possible()) {
    AwaitCall(*this, GetCurrentPriority(), synchronizer_, &SynchronizerControl::Synchronize);
    return true;
  }
  // The pass waits for the hub, for as long as its calls' time-out while the
  // hub does not answer; a caller that gave up must not. The pass goes on.
  const auto pass = MakeQueryCall(*this, GetCurrentPriority(), synchronizer_, &SynchronizerControl::Synchronize);
  if (!AwaitFutureUnlessStopped(*this, pass, withdrawal)) {
    return false;
  }
  pass->Get(*this);
  return true;
}

SecureString FileSystemActor::DataKey(const LinkId& link) const { return fsHelper_->GetAccessData(link).fwdKey; }
