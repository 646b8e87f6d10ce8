// Attributes, ownership, modes and times. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

ListAttrResult FileSystemActor::ListAttributes(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
ListAttrResult FileSystemActor::ListAttributesById(const FileContext&) { RefuseUnservedOperation(); }
GetAttrOutcome FileSystemActor::GetAttribute(const FileSystemActor::Path&, const GetAttrParams&, MutableBuffer*) {
  RefuseUnservedOperation();
}
SetAttrResult FileSystemActor::SetAttribute(const FileSystemActor::Path&, const SetAttrParams&, const MemRange&) {
  RefuseUnservedOperation();
}
void FileSystemActor::ValidateRemoveAttribute(const FileSystemActor::Path&) { RefuseUnservedOperation(); }
RemoveAttrOutcome FileSystemActor::RemoveAttribute(const FileSystemActor::Path&, std::string) {
  RefuseUnservedOperation();
}
void FileSystemActor::SetUpdateTime(const FileSystemActor::Path&, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::SetUpdateTimeById(const FileContext&, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::SetUnixOwner(const FileSystemActor::Path&, const UnixPermissions::Owner&) {
  RefuseUnservedOperation();
}
void FileSystemActor::SetUnixMode(const FileSystemActor::Path&, uint32_t) { RefuseUnservedOperation(); }
void FileSystemActor::SetUnixModeById(const FileId&, uint32_t) { RefuseUnservedOperation(); }
