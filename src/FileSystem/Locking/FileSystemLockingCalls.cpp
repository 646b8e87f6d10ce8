#include "FileSystem/Locking/FileSystemLockingCalls.h"

#include "Actors/ActorCall.h"

namespace PrelockListGen {

namespace {

constexpr uint32_t kFutureFileIds = 100;

// Awaits inside a resumable actor, blocks elsewhere.
FilePrelockList Siblings(const ActorRef& fileSystem, const FileId& file) {
  return SyncCall(0, fileSystem, &FileSystemInternal::ListLockableSiblings, file);
}

FilePrelockList Future(const ActorRef& fileSystem) {
  return SyncCall(0, fileSystem, &FileSystemInternal::GenerateFutureFileIds, kFutureFileIds);
}

}  // namespace

const Func Empty = [](const ActorRef&, const FileId&) { return FilePrelockList(); };
const Func LockableSiblings = [](const ActorRef& fileSystem, const FileId& file) {
  return Siblings(fileSystem, file);
};
const Func FutureFileIds = [](const ActorRef& fileSystem, const FileId&) { return Future(fileSystem); };
const Func SiblingsAndFutureFileIds = [](const ActorRef& fileSystem, const FileId& file) {
  FilePrelockList list = Future(fileSystem);
  FilePrelockList siblings = Siblings(fileSystem, file);
  list.insert(list.end(), siblings.begin(), siblings.end());
  return list;
};

}  // namespace PrelockListGen
