// Reading the sync-time index one transaction at a time. A transaction is
// the run of consecutive index-43 entries whose inner keys begin with the
// same time; the inner key's second element is the indexed boxed key, the
// value a copy of the indexed value.
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/Iterators/StageIterator.h"

/// The transaction time of a sync-time index key: element 0 of its inner
/// key; the nil Version for a key that has none or holds another type there.
Version GetTransactionTime(const ConstBoxedKey& indexKey);

/// The indexed key of a sync-time index key (element 1 of its inner key, a
/// nested boxed tuple), viewing the index key's bytes; a bad key when that
/// element is missing or not a boxed key.
ConstBoxedKey GetIndexedKey(const ConstBoxedKey& indexKey);

/// Presents the transaction on whose first entry `outer` stands as an
/// iterator of its own. Moving it moves `outer`: once it is no longer valid,
/// `outer` stands on the first entry of the next transaction or at its end,
/// so consecutive instances read consecutive transactions, each once.
/// Built on the stack per transaction; `outer` must outlive it and is left
/// as it is when it goes. Its tag is `outer`'s; marking it does nothing.
class SingleTransactionIterator final : public StageBidirectionalIterator {
 public:
  explicit SingleTransactionIterator(StageBidirectionalIterator* outer);

  /// The time of the presented transaction; the nil Version when `outer` had
  /// no entry at construction.
  const Version& GetTransactionTime() const noexcept { return transactionTime_; }

  bool IsValid() override;
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override { return outer_->GetKey(); }
  ConstBoxedValue GetValue() const override { return outer_->GetValue(); }
  void MoveFirst() override { outer_->MoveFirst(); }
  void MoveNext() override { outer_->MoveNext(); }
  void MoveLast() override { outer_->MoveLast(); }
  void MovePrev() override { outer_->MovePrev(); }
  uint64_t GetCount() override { return outer_->GetCount(); }
  uint32_t GetTag() override { return outer_->GetTag(); }
  void SetMarked(bool) override {}

 private:
  StageBidirectionalIterator* outer_;
  Version transactionTime_;
};
