// External files. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

bool FileSystemActor::IsExternalFile(const FileSystemActor::Path&, uint32_t) { RefuseUnservedOperation(); }
FileHandle FileSystemActor::CreateSingleObjectFile(const FileSystemActor::Path&, const std::string&,
                                                   const std::string&,
                                                   const std::optional<SingleObjectFileMetadata>&) {
  RefuseUnservedOperation();
}
ExternalFileInfo FileSystemActor::GetExternalFileInfo(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
FileHandle FileSystemActor::CreateHttpFile(const FileSystemActor::Path&, const std::string&,
                                           std::optional<uint64_t>) {
  RefuseUnservedOperation();
}
void FileSystemActor::UpdateHttpFileUrl(const FileSystemActor::Path&, const std::string&, std::optional<uint64_t>) {
  RefuseUnservedOperation();
}
