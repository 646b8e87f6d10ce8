// The limiter of fetches over the sync-time index: a peer must receive each
// transaction whole, so the bounds may end a fetch only where a new
// transaction begins.
#pragma once

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/Iterators/IteratorLimiter.h"

/// An IteratorLimiter for entries of the sync-time index (index 43), whose
/// inner key begins with the time of the entry's transaction. An entry of the
/// transaction in progress (same time as the last entry offered) is always
/// taken and counted, so the counts may pass the bounds; the bounds refuse
/// only the first entry of a new transaction. The refused entry's time is
/// remembered as well, so an entry of that time offered afterwards is taken.
/// The first entry counts as a new transaction unless its time is the nil
/// Version. One reader at a time.
class TransactionIteratorLimiter final : public IteratorLimiter {
 public:
  explicit TransactionIteratorLimiter(const Limits& limits) noexcept : IteratorLimiter(limits) {}

  bool Admit(const BoxedKeyValue& entry) override;

 private:
  Version lastTime_;
};
