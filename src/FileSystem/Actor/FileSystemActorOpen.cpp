// Opening, creating and closing entries. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

FileHandle FileSystemActor::Create(const FileSystemActor::Path&, const FileSystem::LockingOptions&) {
  RefuseUnservedOperation();
}
FileHandle FileSystemActor::Open(const FileSystemActor::Path&, DesiredAccess::Type,
                                 const FileSystem::LockingOptions&, bool) {
  RefuseUnservedOperation();
}
void FileSystemActor::Close(const FileHandle&) { RefuseUnservedOperation(); }
FileHandle FileSystemActor::CreateLink(const FileSystemActor::Path&, const FileSystemActor::Path&) {
  RefuseUnservedOperation();
}
FileHandle FileSystemActor::CreateDir(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
