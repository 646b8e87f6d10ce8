// Sizes, limits, parameters, statistics and the host flag. Later steps fill in the operations; until then each
// refuses as the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

FsSize FileSystemActor::GetSize() { RefuseUnservedOperation(); }
FsLimits FileSystemActor::GetLimits() { RefuseUnservedOperation(); }
FileSystemParams FileSystemActor::GetParams() { RefuseUnservedOperation(); }
FsStats FileSystemActor::GetStatistics() { RefuseUnservedOperation(); }
const FileSystemPerformance& FileSystemActor::GetPerformance() { RefuseUnservedOperation(); }
MountOptions FileSystemActor::GetMountOptions() const { RefuseUnservedOperation(); }
void FileSystemActor::SetHostFlag(bool) { RefuseUnservedOperation(); }
bool FileSystemActor::GetHostFlag() { RefuseUnservedOperation(); }
