// Observers, remote updates and change notifications. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

FileSystemActor::Path FileSystemActor::ReadLink(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
ShareAccess::Access FileSystemActor::GetAccessData(const FileId&) const { RefuseUnservedOperation(); }
void FileSystemActor::ShareGranted(const FileId&, const boost::uuids::uuid&) { RefuseUnservedOperation(); }
void FileSystemActor::ShareRevoked(const FileId&, const boost::uuids::uuid&, bool) { RefuseUnservedOperation(); }
void FileSystemActor::EnableNotifications(const std::string&) { RefuseUnservedOperation(); }
void FileSystemActor::ApplyMountOptions(const MountOptions&) { RefuseUnservedOperation(); }
void FileSystemActor::DisableNotifications(const std::optional<MountError>&) { RefuseUnservedOperation(); }
bool FileSystemActor::IsVirtualRoot() { RefuseUnservedOperation(); }
void FileSystemActor::ProcessFsNotification(FsNotificationParcel) { RefuseUnservedOperation(); }
void FileSystemActor::ReviewPinnedEntry(const FileId&, const FsNotificationType&) { RefuseUnservedOperation(); }
void FileSystemActor::ReportShareMoved(const FileId&, const FileId&, const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::CheckShareEntry(const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::OnRemoteUpdates(FileSystemActor::MetaStoreTransaction) { RefuseUnservedOperation(); }
void FileSystemActor::OnFileDirty(const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::OnFileClean(const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::OnFileInvalidated(const FileId&) { RefuseUnservedOperation(); }
void FileSystemActor::RepinAll() { RefuseUnservedOperation(); }
void FileSystemActor::OnStaleMetadata() { RefuseUnservedOperation(); }
void FileSystemActor::OnStaleMetadataInvalidated() { RefuseUnservedOperation(); }
void FileSystemActor::ProcessRemoteUpdates(std::shared_ptr<FileSystemActor::Batch>) { RefuseUnservedOperation(); }
void FileSystemActor::OnRangeEvicted(const TupleRange&) { RefuseUnservedOperation(); }
void FileSystemActor::OnHeartbeat(bool) { RefuseUnservedOperation(); }

// The metadata store asks its registered strategy while it synchronises, so
// the strategy answers from the start: through the kelsum format's resolver.
std::vector<TransactionUpdates> FileSystemActor::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  return conflicts_->ResolveConflict(conflicts);
}

FileSystemActor::KeyFilter FileSystemActor::GetKeyFilter() { return conflicts_->GetKeyFilter(); }
