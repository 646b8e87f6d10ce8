// One snapshot of a V3 kelsum, read without copying it: the live keys that
// the snapshot's version covers, merged with the physical snapshot keys of
// the snapshot and of every newer one, hiding what a DELETED record marks.
// Made, used and destroyed within one call of the V3 snapshot key store's
// actor, so the store does not change under it; one user, no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStoreInterfaces.h"

namespace V3 {

/// For equal logical keys the snapshot's own record wins, then newer
/// snapshots in chain order, then the live key; the losers step past the
/// key. Keys order by case-sensitive tuple comparison. Stored keys that lack
/// an element read here throw the tuple's out_of_range; store failures
/// propagate.
class SnapshotIterator : public IteratorBase<ConstTuple, ConstTuple> {
 public:
  /// `store` outlives the iterator. The query's range bounds are logical
  /// keys; its snapshotId names the snapshot. Throws
  /// SnapshotDoesNotExistException for an unknown snapshot. Positioned on
  /// the first entry.
  SnapshotIterator(SnapshotKeyStoreInternal* store, const KeyRangeQuery& query);
  ~SnapshotIterator() override;

  bool IsValid() override { return currentSource_ != nullptr; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  /// The logical key alone; views valid until the iterator moves.
  ConstTuple GetKey() const override { return currentKey_; }
  ConstTuple GetValue() const override;
  /// Starts over with fresh inner iterators and the chain read again; the
  /// snapshot's version is kept.
  void MoveFirst() override;
  void MoveNext() override;

 private:
  struct SnapshotIteratorEntry {
    uint32_t snapshotId;
    std::unique_ptr<KeyStoreIterator> iterator;
  };

  void SetUpInnerIterators();
  void FindNextKey();
  void FindNextKeyInSnapshot(SnapshotIteratorEntry& entry);
  void FindNextLiveKey();
  bool IsVisible(const Version& version) const;
  /// Takes the candidate when it orders first; on a tie the source steps
  /// past its record, since an earlier source already offers the key. The
  /// marker (element `markerIndex` of `key`) is read only when taken.
  void Offer(KeyStoreIterator& source, const ConstTuple& key, const ConstTuple& logical, uint64_t markerIndex);

  SnapshotKeyStoreInternal* store_;
  KeyRangeQuery query_;
  KeyStoreIterator* currentSource_ = nullptr;
  ConstTuple currentKey_;
  uint8_t currentMarker_ = 0;
  VersionVector snapVer_;
  std::unique_ptr<KeyStoreIterator> liveIterator_;
  std::vector<SnapshotIteratorEntry> snapshotIterators_;
  std::vector<KeyRange> ranges_;
};

}  // namespace V3
