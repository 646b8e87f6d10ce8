// Registration of the file-locking procedures and the decoding of their
// argument tuples, which come from other nodes and are checked before use.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingTuples.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"

using FileLockingKeys::NodeKvHelper;

namespace {

using FileSystemLockingInternal::IsNestedTuple;
using FileSystemLockingInternal::IsWalkable;

using KeyRangeLocking::LockType;
namespace Names = FileLockingProcedures;

// Does not return, so the checks below can call it and then go on as if the condition held.
[[noreturn]] void WrongFormat(const std::string& procedure) {
  ORVIK_THROW(InvalidArgumentException("Wrong argument format for " + procedure + " stored proc!"));
}

/// The argument tuple, refused unless well formed with one of the counts.
ConstTuple Arguments(const ProcParams& params, const std::string& procedure, std::vector<uint64_t> counts) {
  // Size and Get below rely on the elements being walkable, so this test comes before the count is
  // looked at.
  const ConstTuple arguments(params.argument.GetRange());
  if (!IsWalkable(arguments)) {
    WrongFormat(procedure);
  }
  // An empty list of counts accepts any size, as FetchLockedFiles and UnlockFiles ask for; there a
  // missing element shows up only when Get is called for it. With {4, 5}, a tuple of 3 or 6
  // elements is refused here.
  if (!counts.empty() && std::find(counts.begin(), counts.end(), arguments.Size()) == counts.end()) {
    WrongFormat(procedure);
  }
  return arguments;
}

/// Element `index`, which must be a nested tuple.
ConstTuple NestedAt(const ConstTuple& arguments, uint64_t index, const std::string& procedure) {
  const TupleElement element = arguments.Get(index);
  const ConstTuple nested(element);
  // The order matters: the view above is built from whatever the element is, and its contents are
  // read only after IsNestedTuple has confirmed the type.
  if (!IsNestedTuple(element) || !IsWalkable(nested)) {
    WrongFormat(procedure);
  }
  return nested;
}

// Reads a list nested two deep: element `index` is the list, and each of its elements is one
// serialized lock. An empty list gives an empty vector, and one malformed entry refuses the whole
// call before the service sees any of the locks.
std::vector<ClientLock> ClientLocksAt(const ConstTuple& arguments, uint64_t index, const std::string& procedure) {
  const ConstTuple list = NestedAt(arguments, index, procedure);
  std::vector<ClientLock> locks;
  for (uint64_t i = 0; i < list.Size(); ++i) {
    locks.push_back(SerializableClientLock::Deserialize(NestedAt(list, i, procedure)));
  }
  return locks;
}

// Uses the same nesting as ClientLocksAt, but each item also carries the level it is to be
// released or demoted from, which the service compares with the level held now.
std::vector<SerializableClientLock2::Data> ExactLocksAt(const ConstTuple& arguments, uint64_t index,
                                                        const std::string& procedure) {
  const ConstTuple list = NestedAt(arguments, index, procedure);
  std::vector<SerializableClientLock2::Data> items;
  for (uint64_t i = 0; i < list.Size(); ++i) {
    items.push_back(SerializableClientLock2::Deserialize(NestedAt(list, i, procedure)));
  }
  return items;
}

NodeId NodeAt(const ConstTuple& arguments, uint64_t index) { return arguments.Get(index).GetUInt32(); }
LockType LockTypeAt(const ConstTuple& arguments, uint64_t index) {
  return static_cast<LockType>(arguments.Get(index).GetUInt8());
}

}  // namespace

// Builds one service and registers a handler per procedure name. Each handler captures the
// shared_ptr by value, so the service lives as long as any handler does, even if the caller drops
// the returned pointer.
std::shared_ptr<FileLockingService> FileLockingService::StoredProc::RegisterAll(
    const ActorRef& metaStore, const ActorRef& fileLockingGC, std::unique_ptr<NodeKvHelper> nodeKvHelper,
    Timing timing) {
  auto service = std::make_shared<FileLockingService>(fileLockingGC, std::move(nodeKvHelper), std::move(timing));
  using Procedure = MetaStoreProcControl::Procedure;
  std::vector<std::pair<std::string, Procedure>> procedures;

  procedures.emplace_back(Names::kLockFiles, [service](MetaStoreProcContext* context, const ProcParams& params) {
    // The elements are the main lock, the prelocks, the node, the level and, optionally, action
    // bits. The mere presence of the fifth turns node data off, even with the value 0: four
    // elements mean node data and a blocking wait, five with the kAnswerAtOnce bit mean no node
    // data and a single attempt.
    const ConstTuple arguments = Arguments(params, Names::kLockFiles, {4, 5});
    const ClientLock mainLock = SerializableClientLock::Deserialize(NestedAt(arguments, 0, Names::kLockFiles));
    const bool withActions = arguments.Size() == 5;
    // The size test has to come first, since element 4 exists only in the longer form.
    const bool atOnce =
        withActions && (arguments.Get(4).ScalarAsUint64() & StoredProc::LockFiles::kAnswerAtOnce) != 0;
    service->Lock(context, mainLock, ClientLocksAt(arguments, 1, Names::kLockFiles), NodeAt(arguments, 2),
                  LockTypeAt(arguments, 3), !withActions, atOnce ? WaitType::NonBlocking : WaitType::Blocking);
  });
  procedures.emplace_back(Names::kFetchLockedFiles,
                          [service](MetaStoreProcContext* context, const ProcParams& params) {
                            const ConstTuple arguments = Arguments(params, Names::kFetchLockedFiles, {});
                            const ConstTuple list = NestedAt(arguments, 0, Names::kFetchLockedFiles);
                            std::vector<FileId> files;
                            for (uint64_t i = 0; i < list.Size(); ++i) {
                              files.emplace_back(list.Get(i).GetVersion());
                            }
                            std::optional<FileId> resumeAt;
                            const ConstTuple continuation(params.secondArgument.GetRange());
                            // A first call has no second argument. A later one brings the
                            // continuation that Fetch set as its second result, whose element 0 is
                            // the file to start from again.
                            if (continuation.DataSize() != 0) {
                              if (!IsWalkable(continuation) || continuation.Size() == 0) {
                                WrongFormat(Names::kFetchLockedFiles);
                              }
                              resumeAt = FileId(continuation.Get(0).GetVersion());
                            }
                            service->Fetch(context, files, resumeAt);
                          });
  procedures.emplace_back(Names::kUnlockHost, [service](MetaStoreProcContext* context, const ProcParams& params) {
    service->UnlockHost(context, NodeAt(Arguments(params, Names::kUnlockHost, {1}), 0));
  });
  procedures.emplace_back(Names::kUnlockFiles, [service](MetaStoreProcContext* context, const ProcParams& params) {
    // Elements past the second are ignored here, whereas UnlockFilesExact insists on exactly two.
    const ConstTuple arguments = Arguments(params, Names::kUnlockFiles, {});
    service->UnlockMany(context, NodeAt(arguments, 0), ClientLocksAt(arguments, 1, Names::kUnlockFiles));
  });
  procedures.emplace_back(
      Names::kUnlockFilesExact, [service](MetaStoreProcContext* context, const ProcParams& params) {
        const ConstTuple arguments = Arguments(params, Names::kUnlockFilesExact, {2});
        service->UnlockExact(context, NodeAt(arguments, 0), ExactLocksAt(arguments, 1, Names::kUnlockFilesExact));
      });
  procedures.emplace_back(
      Names::kDemoteFileLocks, [service](MetaStoreProcContext* context, const ProcParams& params) {
        const ConstTuple arguments = Arguments(params, Names::kDemoteFileLocks, {3});
        service->DemoteMany(context, NodeAt(arguments, 0), ClientLocksAt(arguments, 1, Names::kDemoteFileLocks),
                            LockTypeAt(arguments, 2));
      });
  procedures.emplace_back(
      Names::kDemoteFileLocksExact, [service](MetaStoreProcContext* context, const ProcParams& params) {
        const ConstTuple arguments = Arguments(params, Names::kDemoteFileLocksExact, {3});
        service->DemoteManyExact(context, NodeAt(arguments, 0),
                                 ExactLocksAt(arguments, 1, Names::kDemoteFileLocksExact), LockTypeAt(arguments, 2));
      });
  procedures.emplace_back(Names::kRenewFileLocks,
                          [service](MetaStoreProcContext* context, const ProcParams& params) {
                            // The same message as UnlockHost's: both take only the node.
                            service->RenewLock(context, NodeAt(Arguments(params, Names::kUnlockHost, {1}), 0));
                          });
  procedures.emplace_back(Names::kListFileLocks, [service](MetaStoreProcContext* context, const ProcParams& params) {
    // The policy byte must be present and readable, although ListLocks makes no use of its value.
    service->ListLocks(context, Arguments(params, Names::kListFileLocks, {1}).Get(0).GetUInt8());
  });
  procedures.emplace_back(Names::kGetLockingPerf, [service](MetaStoreProcContext* context, const ProcParams&) {
    service->GetLockingPerf(context);
  });

  // Registers one procedure at a time and waits for each call to finish. The binding is a
  // reference, so the move takes the handler out of the vector instead of copying it.
  for (auto& [name, procedure] : procedures) {
    SyncCall(0, metaStore, &MetaStoreProcControl::RegisterProcedure, name, std::move(procedure));
  }
  return service;
}
