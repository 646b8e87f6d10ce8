#include "FileSystem/Locking/FileLockingProcCalls.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingTuples.h"
#include "FileSystem/Locking/FileLockingService.h"

namespace FileLockingProcCalls {

namespace {

using FileSystemLockingInternal::IsNestedTuple;
using FileSystemLockingInternal::IsWalkable;
using Actions = FileLockingService::StoredProc::LockFiles::Actions;

void AppendNested(Tuple& outer, const Tuple& inner) { outer.Append(TupleElement(ConstTuple(inner.GetRange()))); }

Tuple ExactList(const std::vector<SerializableClientLock2::Data>& items) {
  Tuple list;
  for (const auto& item : items) {
    AppendNested(list, SerializableClientLock2::Serialize(item));
  }
  return list;
}

[[noreturn]] void BadResult() { ORVIK_THROW(InvalidArgumentException("Invalid LockFiles result")); }

bool GrantedFlag(const TupleElement& element) {
  const ConstTuple pair(element);
  if (!IsNestedTuple(element) || !pair.IsValid() || pair.Size() != 2) {
    BadResult();
  }
  return pair.Get(1).GetUInt8() == 1;
}

}  // namespace

ProcParams LockFiles(const ClientLock& main, const std::vector<ClientLock>& prelocks, NodeId node,
                     KeyRangeLocking::LockType level, WaitType wait) {
  Tuple arguments;
  AppendNested(arguments, SerializableClientLock::Serialize(main));
  Tuple list;
  for (const ClientLock& lock : prelocks) {
    AppendNested(list, SerializableClientLock::Serialize(lock));
  }
  AppendNested(arguments, list);
  arguments.Append(TupleElement(node))
      .Append(TupleElement(static_cast<uint8_t>(level)))
      .Append(TupleElement(static_cast<uint8_t>(Actions::kNoNodeData |
                                                (wait == WaitType::NonBlocking ? Actions::kAnswerAtOnce : 0))));
  return ProcParams(FileLockingProcedures::kLockFiles, arguments);
}

LockFilesAnswer ParseLockFiles(const Tuple& result) {
  const ConstTuple value(result.GetRange());
  if (!IsWalkable(value) || value.Size() != 2) {
    BadResult();
  }
  LockFilesAnswer answer;
  answer.granted = GrantedFlag(value.Get(0));
  const ConstTuple prelocks(value.Get(1));
  if (!IsNestedTuple(value.Get(1)) || !IsWalkable(prelocks)) {
    BadResult();
  }
  for (uint64_t i = 0; i < prelocks.Size(); ++i) {
    answer.prelocks.push_back(GrantedFlag(prelocks.Get(i)));
  }
  return answer;
}

ProcParams FetchLockedFiles(const std::vector<FileId>& files) {
  Tuple list;
  for (const FileId& file : files) {
    list.Append(TupleElement(static_cast<const Version&>(file)));
  }
  Tuple arguments;
  AppendNested(arguments, list);
  return ProcParams(FileLockingProcedures::kFetchLockedFiles, arguments);
}

ProcParams ForNode(const char* procedure, NodeId node) {
  Tuple arguments;
  arguments.Append(TupleElement(node));
  return ProcParams(procedure, arguments);
}

std::vector<FileId> ParseRenewFileLocks(const Tuple& result) {
  const ConstTuple value(result.GetRange());
  std::vector<FileId> files;
  if (!IsWalkable(value) || value.Size() == 0 || !IsNestedTuple(value.Get(0))) {
    return files;
  }
  const ConstTuple list(value.Get(0));
  if (!IsWalkable(list)) {
    return files;
  }
  for (uint64_t i = 0; i < list.Size(); ++i) {
    files.emplace_back(list.Get(i).GetVersion());
  }
  return files;
}

ProcParams UnlockFilesExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items) {
  Tuple arguments;
  arguments.Append(TupleElement(node));
  AppendNested(arguments, ExactList(items));
  return ProcParams(FileLockingProcedures::kUnlockFilesExact, arguments);
}

ProcParams DemoteFileLocksExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items,
                                KeyRangeLocking::LockType level) {
  Tuple arguments;
  arguments.Append(TupleElement(node));
  AppendNested(arguments, ExactList(items));
  arguments.Append(TupleElement(static_cast<uint8_t>(level)));
  return ProcParams(FileLockingProcedures::kDemoteFileLocksExact, arguments);
}

ProcParams ListFileLocks(ListLocksPolicy policy) {
  Tuple arguments;
  arguments.Append(TupleElement(policy));
  return ProcParams(FileLockingProcedures::kListFileLocks, arguments);
}

}  // namespace FileLockingProcCalls
