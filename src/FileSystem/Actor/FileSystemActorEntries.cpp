// Entries, lookups and directory listings. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

FsEntry FileSystemActor::GetEntry(const FileSystemActor::Path&, FileSystem::GetFlags::Type) {
  RefuseUnservedOperation();
}
FsEntry FileSystemActor::GetEntryById(const FileContext&) { RefuseUnservedOperation(); }
std::vector<FsEntry> FileSystemActor::ReadDir(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
ReadDirResult FileSystemActor::ReadDirPartial(const FileSystemActor::Path&, Tuple, uint64_t) {
  RefuseUnservedOperation();
}
bool FileSystemActor::IsDirEmpty(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
bool FileSystemActor::FileExists(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
bool FileSystemActor::DirExists(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
FileSystemActor::Path FileSystemActor::GetEntryPath(const FileId&, uint32_t) { RefuseUnservedOperation(); }
bool FileSystemActor::IsInSubtree(const FileId&, const FileId&) { RefuseUnservedOperation(); }
FsEntry FileSystemActor::GetEntryByIdOptionallyDecrypted(const FileContext&) { RefuseUnservedOperation(); }
FsEntry FileSystemActor::GetEntryWithParentIdHint(const GetEntryHintParams&) { RefuseUnservedOperation(); }
std::vector<FsEntryState> FileSystemActor::GetEntriesState(const std::vector<FileSystemActor::Path>&) {
  RefuseUnservedOperation();
}
std::string FileSystemActor::GetDirectLink(const FileSystemActor::Path&, int32_t) { RefuseUnservedOperation(); }
FileId FileSystemActor::GetEntryId(const FileSystemActor::Path&, bool) { RefuseUnservedOperation(); }
FsEntry::Type FileSystemActor::GetEntryType(const FileSystemActor::Path&, bool) { RefuseUnservedOperation(); }
FileId FileSystemActor::GetEntryParentId(const FileId&, uint32_t) { RefuseUnservedOperation(); }
PreloadDirEntriesResult FileSystemActor::ReadDirForPinning(const FileId&, uint32_t) { RefuseUnservedOperation(); }
std::vector<FileId> FileSystemActor::ReadDirForPrefetch(const FileId&, uint32_t, uint32_t) {
  RefuseUnservedOperation();
}
FsEntryResult FileSystemActor::GetEncryptedEntry(const FileId&, uint32_t) { RefuseUnservedOperation(); }
bool FileSystemActor::GetFileMetadata(const FileId&, FileMetadata*) const { RefuseUnservedOperation(); }
void FileSystemActor::FillOsAttributes(FsEntry*) const { RefuseUnservedOperation(); }
bool FileSystemActor::FillMetadata(FsEntry*) const { RefuseUnservedOperation(); }
void FileSystemActor::DeregisterRootPointObserver(const FileSystemActor::RootPointHandler&) {
  RefuseUnservedOperation();
}
FileMetadataTemplate FileSystemActor::GetFileMetadataTemplate(const FileId&) { RefuseUnservedOperation(); }
