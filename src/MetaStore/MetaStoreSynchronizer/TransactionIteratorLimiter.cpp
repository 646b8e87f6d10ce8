#include "MetaStore/MetaStoreSynchronizer/TransactionIteratorLimiter.h"

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"

bool TransactionIteratorLimiter::Admit(const BoxedKeyValue& entry) {
  const Version time = GetTransactionTime(entry.GetKey());
  const bool sameTransaction = time == lastTime_;
  lastTime_ = time;
  if (!sameTransaction && IsLimitReached()) {
    return false;
  }
  Account(entry);
  return true;
}
