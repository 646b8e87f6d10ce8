#include "MetaStore/Common/Iterators/IteratorLimiter.h"

#include "MetaStore/Common/BoxedKeyValue.h"

namespace {
constexpr uint64_t kAlwaysAdmitted = 2;
}

bool IteratorLimiter::IsLimitReached() const noexcept {
  if (count_ < kAlwaysAdmitted) {
    return false;
  }
  return totalBytes_ >= maxBytes_ || count_ >= maxCount_;
}

void IteratorLimiter::Account(const BoxedKeyValue& entry) {
  ++count_;
  totalBytes_ += entry.GetSize();
}

bool IteratorLimiter::Admit(const BoxedKeyValue& entry) {
  if (IsLimitReached()) {
    return false;
  }
  Account(entry);
  return true;
}
