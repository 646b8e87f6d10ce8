// Byte-range locks and the lock audit. Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

bool FileSystemActor::LockByteRange(const LockFileParams&) { RefuseUnservedOperation(); }
void FileSystemActor::UnlockByteRange(const UnlockFileParams&) { RefuseUnservedOperation(); }
FileLockingAuditResult FileSystemActor::AuditFileLocks(ListLocksPolicy) { RefuseUnservedOperation(); }
