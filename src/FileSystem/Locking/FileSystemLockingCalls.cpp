#include "FileSystem/Locking/FileSystemLockingCalls.h"

#include "Actors/ActorCall.h"

namespace PrelockListGen {

namespace {

// Awaits inside a resumable actor, blocks elsewhere.
FilePrelockList Siblings(const ActorRef& fileSystem, const FileId& file) {
  return SyncCall(0, fileSystem, &FileSystemInternal::ListLockableSiblings, file);
}

}  // namespace

const Func Empty = [](const ActorRef&, const FileId&) { return FilePrelockList(); };
const Func LockableSiblings = [](const ActorRef& fileSystem, const FileId& file) {
  return Siblings(fileSystem, file);
};

}  // namespace PrelockListGen
