// Flushes, backend writes and entries made from templates. Later steps fill in the operations; until then each
// refuses as the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

void FileSystemActor::Flush(const FileHandle&) { RefuseUnservedOperation(); }
FileHandle FileSystemActor::CreateEntryFromMetaTemplate(const FileSystemActor::Path&, const FileMetadataTemplate&) {
  RefuseUnservedOperation();
}
