// The file-locking garbage collector as the file-locking service reaches it:
// it releases the locks of clients that stay disconnected too long, and
// learns from the service which nodes are alive. Implemented elsewhere.
#pragma once

#include "Common/BasicTypes/Version.h"

class FileLockingGCBase {
 public:
  virtual ~FileLockingGCBase() = default;
  /// The node has just renewed its file locks.
  virtual void RenewLocks(NodeId node) = 0;
};
