#include "KeyStore/Common/SnapshotDeleteCoordinator.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void SnapshotDeleteCoordinator::SetDeletion(uint32_t id) {
  if (runningId_ != 0) {
    ORVIK_THROW(SnapshotException("Snapshot deletion in progress"), id, runningId_);
  }
  runningId_ = id;
}
