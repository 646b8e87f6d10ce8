// Deleting, moving and purging entries. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

DeleteOutcome FileSystemActor::Delete(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
void FileSystemActor::ValidateDelete(const FileSystemActor::Path&, const FileId&) { RefuseUnservedOperation(); }
MoveOutcome FileSystemActor::Move(const FileSystemActor::Path&, const FileSystemActor::Path&, bool) {
  RefuseUnservedOperation();
}
DeleteOutcome FileSystemActor::DeleteDir(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
void FileSystemActor::PurgeSubtree(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
void FileSystemActor::PurgeSubtreeById(const FileId&, const FileId&) { RefuseUnservedOperation(); }
