// The client side of the file-locking stored procedures: their parameters
// as the service decodes them and the reading of their answers.
#pragma once

#include <vector>

#include "FileSystem/Locking/FileLockingRecords.h"
#include "KeyRangeLocking/ClientLock.h"
#include "KeyStore/Common/MetaStoreBase.h"

namespace FileLockingProcCalls {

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

ProcParams FetchLockedFiles(const std::vector<FileId>& files);
/// "UnlockHost" or "RenewFileLocks": the node alone.
ProcParams ForNode(const char* procedure, NodeId node);
/// The files of a "RenewFileLocks" result.
std::vector<FileId> ParseRenewFileLocks(const Tuple& result);
ProcParams UnlockFilesExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items);
ProcParams DemoteFileLocksExact(NodeId node, const std::vector<SerializableClientLock2::Data>& items,
                                KeyRangeLocking::LockType level);
ProcParams ListFileLocks(ListLocksPolicy policy);

}  // namespace FileLockingProcCalls
