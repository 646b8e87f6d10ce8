// Reading, writing and the sizes of files. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

size_t FileSystemActor::Read(const FileContext&, BasicMutableBuffer*, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::Write(const FileContext&, MemRange, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::SetEndOfFile(const FileSystemActor::Path&, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::SetEndOfFileById(const FileContext&, uint64_t) { RefuseUnservedOperation(); }
void FileSystemActor::FlushAll() { RefuseUnservedOperation(); }
void FileSystemActor::SuspendSync() { RefuseUnservedOperation(); }
void FileSystemActor::ResumeSync() { RefuseUnservedOperation(); }
