#include "FileSystem/Locking/FileSystemLockingCalls.h"

#include "Actors/ActorCall.h"

namespace PrelockListGen {

namespace {

// Awaits inside a resumable actor, blocks elsewhere.
FilePrelockList Siblings(const ActorRef& fileSystem, const FileId& file) {
  return SyncCall(0, fileSystem, &FileSystemInternal::ListLockableSiblings, file);
}

/// As many as the file-system actor keeps drawn ahead at most.
constexpr uint64_t kFutureDirectoryIds = 32;

}  // namespace

const Func Empty = [](const ActorRef&, const FileId&) { return FilePrelockList(); };
const Func LockableSiblings = [](const ActorRef& fileSystem, const FileId& file) {
  return Siblings(fileSystem, file);
};
const Func FutureDirectoryIds = [](const ActorRef& fileSystem, const FileId&) {
  return SyncCall(0, fileSystem, &FileSystemInternal::GenerateFutureFileIds, kFutureDirectoryIds);
};

}  // namespace PrelockListGen
