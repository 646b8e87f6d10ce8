// Synchronisation, refresh, pinning and cache control. Later steps fill in the operations; until then each refuses
// as the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

PinningOutcome FileSystemActor::Pin(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
PinningOutcome FileSystemActor::Unpin(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
bool FileSystemActor::IsPinned(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
std::vector<FileId> FileSystemActor::GetPinnedRootIds() { RefuseUnservedOperation(); }
PreHydrationOutcome FileSystemActor::PreHydrate(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
void FileSystemActor::SyncAll() { RefuseUnservedOperation(); }
void FileSystemActor::Sync(const std::vector<FileId>&) { RefuseUnservedOperation(); }
void FileSystemActor::SyncFolder(const FileId&, FileSystem::SyncDirection) { RefuseUnservedOperation(); }
void FileSystemActor::SetOnline(bool) { RefuseUnservedOperation(); }
std::vector<PreHydrationEntryInfo> FileSystemActor::GetPreHydrationRoots() { RefuseUnservedOperation(); }
FsEntryState::RemoteData FileSystemActor::GetRemoteUploadState(const FileSystemActor::Path&) {
  RefuseUnservedOperation();
}
void FileSystemActor::ImposePullDataBarrier(const VecFileIds&) { RefuseUnservedOperation(); }
void FileSystemActor::ReportEntryMoved(FileSystemManagerBase::MoveEntryParams&) { RefuseUnservedOperation(); }
void FileSystemActor::ReportEntryRemoved(const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::InvalidateCache(const std::vector<FileId>&) { RefuseUnservedOperation(); }
void FileSystemActor::SyncFiles(const std::vector<FileId>&) { RefuseUnservedOperation(); }
