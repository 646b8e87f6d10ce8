// The write batch that the metadata store hands out and takes back: callers
// fill it with plain application keys like any tuple batch, and it keeps them
// boxed into index 1 ("App") as one update set, so that the store's commit
// takes the set over without converting an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreUpdates.h"

/// A cache range to register (operation 1) or to remove (any other value,
/// 2 as the batch records it), both ends boxed into index 1.
struct RangeUpdate {
  static constexpr uint8_t kAdd = 1;
  static constexpr uint8_t kRemove = 2;

  uint8_t operation = kAdd;
  BoxedRange range;
};

using RangeUpdates = std::vector<RangeUpdate>;

/// Holds at most one entry per key (a later put or delete of a key replaces
/// the earlier one, whatever its kind), and in call order the cache ranges,
/// the ranges to delete and the ranges to drop.
/// The batch cannot be visited. A second commit of the same batch is logged
/// on the root logger, never refused. Filled by one caller, then committed
/// on the store's actor turn; no lock.
class MetaStoreWriteBatch final : public TupleWriteBatch {
 public:
  /// Empty, origin Local, no range, not committed.
  MetaStoreWriteBatch();
  ~MetaStoreWriteBatch() override;

  /// Another empty batch: one holds nothing of the store that made it.
  std::shared_ptr<TupleWriteBatch> NewEmpty() const override;

  /// Boxes key and value into index 1 and records a put without previous
  /// value.
  void Put(const ConstTuple& key, const ConstTuple& value) override;
  /// Boxes the key into index 1 with an empty plain value and records a
  /// delete carrying that value, without previous value.
  void Delete(const ConstTuple& key) override;
  /// Always throws NotImplementedException "This operation is not
  /// implemented.".
  void Visit(const Visitor& visitor) override;
  /// The number of keys with an entry; cache ranges do not count.
  size_t GetSize() override;
  /// Appends the range boxed into index 1 with operation 1 (add) or 2
  /// (remove). An inverted range is kept as given (BoxedRange warns).
  void RegisterCacheRange(const TupleRange& range) override;
  void DeleteCacheRange(const TupleRange& range) override;
  /// Appends the range, boxed into index 1, to the ranges whose records the
  /// commit deletes here and on the hub; no entry and no cache range.
  void DeleteRange(const TupleRange& range) override;
  /// Appends the range, boxed into index 1, to the ranges whose records the
  /// commit drops from this copy only.
  void DropLocalRange(const TupleRange& range) override;

  // For the store's commit, in this order.

  /// Sets the committed flag; on a batch committed before, logs "Received
  /// already committed write batch in the metastore!" and, when it holds
  /// entries, the first (smallest) one, both at warning level.
  void MarkCommitted();
  /// Exchanges the batch's update set (entries, range and origin) with the
  /// given one; no entry is copied.
  void TakeUpdates(MetaStoreUpdates* updates) noexcept;
  /// Exchanges the batch's cache ranges with the given vector.
  void TakeRangeUpdates(RangeUpdates* rangeUpdates) noexcept;
  /// Exchange the batch's deleted and dropped ranges with the given vectors.
  void TakeDeletedRanges(std::vector<BoxedRange>* ranges) noexcept;
  void TakeDroppedRanges(std::vector<BoxedRange>* ranges) noexcept;

  const MetaStoreUpdates& GetUpdates() const noexcept { return updates_; }
  const RangeUpdates& GetRangeUpdates() const noexcept { return rangeUpdates_; }
  const std::vector<BoxedRange>& GetDeletedRanges() const noexcept { return deletedRanges_; }
  const std::vector<BoxedRange>& GetDroppedRanges() const noexcept { return droppedRanges_; }
  bool IsCommitted() const noexcept { return committed_; }

 private:
  MetaStoreUpdates updates_;
  RangeUpdates rangeUpdates_;
  std::vector<BoxedRange> deletedRanges_;
  std::vector<BoxedRange> droppedRanges_;
  bool committed_ = false;
};
