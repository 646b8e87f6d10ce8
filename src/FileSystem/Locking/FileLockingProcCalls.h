// The client side of the file-locking stored procedures: their parameters
// as the service decodes them and the reading of their answers.
#pragma once

#include <cstddef>
#include <vector>

#include "FileSystem/Locking/FileLockingRecords.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyStore/Common/MetaStoreBase.h"

namespace FileLockingProcCalls {

/// The most siblings one "LockFiles" carries: the hub refuses parameters of
/// more than 400 tuple elements, and each whole-file prelock takes two (its
/// nested tuple and the file), besides the asked lock's four at most (its
/// nested tuple, the file and a range) and the call's own four (the list's
/// nested tuple, the node, the level and the actions).
inline constexpr size_t kMaxPrelocks = (400 - 4 - 4) / 2;

struct LockFilesAnswer {
  bool granted = false;
  /// One per prelock, in the order sent.
  std::vector<bool> prelocks;
};

/// "LockFiles" without node data in the answer; non-blocking, the hub makes
/// one attempt and answers.
ProcParams LockFiles(const ClientLock& main, const std::vector<ClientLock>& prelocks, NodeId node,
                     KeyRangeLocking::LockType level, WaitType wait);
/// Throws InvalidArgumentException "Invalid LockFiles result" for a result
/// of another shape.
LockFilesAnswer ParseLockFiles(const Tuple& result);

/// The lists below go in as many calls as the hub's bound on a call's
/// tuple elements asks for, in order; none for an empty list.
std::vector<ProcParams> FetchLockedFiles(const std::vector<FileId>& files);
/// "UnlockHost" or "RenewFileLocks": the node alone.
ProcParams ForNode(const char* procedure, NodeId node);
/// The files of a "RenewFileLocks" result.
std::vector<FileId> ParseRenewFileLocks(const Tuple& result);
std::vector<ProcParams> UnlockFilesExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items);
std::vector<ProcParams> DemoteFileLocksExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items,
                                             KeyRangeLocking::LockType level);
ProcParams ListFileLocks(ListLocksPolicy policy);

}  // namespace FileLockingProcCalls
