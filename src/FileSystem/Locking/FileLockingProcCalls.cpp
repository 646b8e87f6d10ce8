/*
 * Turns file-locking requests into the parameter tuples of the hub's procedures and reads the
 * tuples of two of their answers. The functions keep no state and send nothing themselves.
 * Arguments are positional, so the order of the appends is part of the protocol. Requests with
 * long lists come back as several calls that together cover the input, and an empty list gives no
 * call.
 */
#include "FileSystem/Locking/FileLockingProcCalls.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleValidation.h"
#include "FileSystem/Locking/FileLockingTuples.h"
#include "FileSystem/Locking/FileLockingService.h"

namespace FileLockingProcCalls {

namespace {

using FileSystemLockingInternal::IsNestedTuple;
using FileSystemLockingInternal::IsWalkable;
using Actions = FileLockingService::StoredProc::LockFiles::Actions;

void AppendNested(Tuple& outer, const Tuple& inner) { outer.Append(TupleElement(ConstTuple(inner.GetRange()))); }

// What the hub checks every call's parameters against.
constexpr uint64_t kElementBound = kMaxValidTupleElements;
// A LockFiles call is built whole and never cut into several, so its longest prelock list has to
// fit the bound at compile time.
static_assert(kMaxPrelocks * 2 + 4 + 4 <= kElementBound);

// `items` cut into lists whose nested tuples, each with its own elements,
// stay within `budget` elements.
std::vector<Tuple> ExactLists(const std::vector<SerializableClientLock2::Data>& items, uint64_t budget) {
  std::vector<Tuple> lists;
  // Starting at the full budget makes the first item open a list, so lists.back() always exists
  // and no items give no lists. With a budget of 10 and items costing 4, two share a list (8
  // used); the third would reach 12 and opens the next.
  uint64_t used = budget;
  for (const auto& item : items) {
    const Tuple serialized = SerializableClientLock2::Serialize(item);
    // The nested tuple counts as one element itself, on top of those it holds.
    const uint64_t cost = 1 + serialized.Size();
    if (used + cost > budget) {
      lists.emplace_back();
      used = 0;
    }
    AppendNested(lists.back(), serialized);
    used += cost;
  }
  return lists;
}

[[noreturn]] void BadResult() { ORVIK_THROW(InvalidArgumentException("Invalid LockFiles result")); }

// Reads only the second element of the pair; 1 means granted, any other number not granted. A
// wrong shape throws.
bool GrantedFlag(const TupleElement& element) {
  const ConstTuple pair(element);
  if (!IsNestedTuple(element) || !pair.IsValid() || pair.Size() != 2) {
    BadResult();
  }
  return pair.Get(1).GetUInt8() == 1;
}

}  // namespace

// Without prelocks an empty nested list is still appended, which keeps node, level and flags at
// their positions. NonBlocking adds kAnswerAtOnce to the flags; kNoNodeData is set in each call.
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

// Expects the main lock's pair followed by a list of pairs, one per prelock. The prelock flags
// keep the order of the hub's list, and an empty list leaves them empty. A malformed answer
// throws, so it can't be mistaken for a refused lock.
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

// Each file is a single flat element, so the lists can be cut by count alone. Were the bound 1000,
// 2000 files would make three calls of 999, 999 and 2.
std::vector<ProcParams> FetchLockedFiles(const std::vector<FileId>& files) {
  // The list's nested tuple is the call's one other element.
  constexpr uint64_t kPerCall = kElementBound - 1;
  std::vector<ProcParams> calls;
  for (size_t first = 0; first < files.size(); first += kPerCall) {
    Tuple list;
    for (size_t i = first; i < std::min<size_t>(files.size(), first + kPerCall); ++i) {
      list.Append(TupleElement(static_cast<const Version&>(files[i])));
    }
    Tuple arguments;
    AppendNested(arguments, list);
    calls.push_back(ProcParams(FileLockingProcedures::kFetchLockedFiles, arguments));
  }
  return calls;
}

ProcParams ForNode(const char* procedure, NodeId node) {
  Tuple arguments;
  arguments.Append(TupleElement(node));
  return ProcParams(procedure, arguments);
}

// Unlike ParseLockFiles, an answer of another shape gives an empty list instead of an exception,
// so the caller can't tell it from an answer that names no files.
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

// Each call repeats the node and is complete in itself.
std::vector<ProcParams> UnlockFilesExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items) {
  std::vector<ProcParams> calls;
  // Besides the list: the node and the list's nested tuple.
  for (const Tuple& list : ExactLists(items, kElementBound - 2)) {
    Tuple arguments;
    arguments.Append(TupleElement(node));
    AppendNested(arguments, list);
    calls.push_back(ProcParams(FileLockingProcedures::kUnlockFilesExact, arguments));
  }
  return calls;
}

// One level applies to all the items, so locks going to different levels need separate requests.
std::vector<ProcParams> DemoteFileLocksExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items,
                                             KeyRangeLocking::LockType level) {
  std::vector<ProcParams> calls;
  // Besides the list: the node, the list's nested tuple and the level.
  for (const Tuple& list : ExactLists(items, kElementBound - 3)) {
    Tuple arguments;
    arguments.Append(TupleElement(node));
    AppendNested(arguments, list);
    arguments.Append(TupleElement(static_cast<uint8_t>(level)));
    calls.push_back(ProcParams(FileLockingProcedures::kDemoteFileLocksExact, arguments));
  }
  return calls;
}

ProcParams ListFileLocks(ListLocksPolicy policy) {
  Tuple arguments;
  arguments.Append(TupleElement(policy));
  return ProcParams(FileLockingProcedures::kListFileLocks, arguments);
}

}  // namespace FileLockingProcCalls
