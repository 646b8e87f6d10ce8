// What the preload manager asks the file-system actor when it starts a
// preload: the entry, its path and the key its blocks are read with, whether
// the root shows the restricted view and what lies below it. Each answer is
// the actor's own operation; the ids are those the pinning and pre-hydration
// managers hand the preload manager, which name entries as the path manager
// finds them.
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/PathManager.h"

FsEntry FileSystemActor::GetEntryByIdOptionallyDecrypted(const FileId& id) {
  return static_cast<FileSystemExtended&>(*this).GetEntryByIdOptionallyDecrypted(
      FileContext{LinkId(id), id, snapshotId_});
}

std::string FileSystemActor::GetEntryPath(const FileId& id, const uint32_t& snapshotId) {
  return static_cast<FileSystemExtended&>(*this).GetEntryPath(id, snapshotId).generic_string();
}

SecureString FileSystemActor::GetShareKey(const FileId& id) {
  return DataKey(pathManager_->GetEntryById(id).linkId);
}

bool FileSystemActor::IsVirtualTreeActive() { return pathManager_->IsVirtualTreeActive(); }

std::vector<FsEntry> FileSystemActor::ReadDir(const std::string& path) {
  return static_cast<FileSystem&>(*this).ReadDir(Path(path));
}
