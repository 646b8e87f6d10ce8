/*
 * Refuses a push by throwing, judging the pending flag and the lease afresh at each call.
 */
#include "FileSystem/Actor/LockedWritesGate.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockLease.h"

LockedWritesGate::LockedWritesGate(std::shared_ptr<const FileLockLease> lease) : lease_(std::move(lease)) {}

void LockedWritesGate::CheckPush() const {
  // With a null lease no push is refused; the acquire load pairs with the release store in
  // SetPending.
  if (pending_.load(std::memory_order_acquire) && lease_ != nullptr && !lease_->Trusted()) {
    ORVIK_THROW(LockLostException(kLockLostText), "No push while changes made under lapsed file locks remain");
  }
}
