// One snapshot of the metadata store read as of its version: for a range of
// App keys, each key with the value it had when the snapshot was taken, keys
// that did not exist then hidden. It merges the live keys with the stored
// copies (SnapPhys) of the snapshot and of every newer snapshot, all read
// through the stages below the snapshot stage.
//
// Per key the result is the value of the first copy, in chain order (oldest
// first), whose sync time is not newer than the snapshot; else the live value
// when it is neither newer than the snapshot nor deleted; else nothing.
// Together with copy-on-write (a value is copied into the newest snapshot
// before it is first overwritten or deleted after it) this is exactly the data
// as of the snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"

/// A k-way merge over one live source and one source per snapshot of the
/// chain: each step looks at the heads of all open sources and advances only
/// the one that supplied the entry, so the cost per entry grows with the
/// number of newer snapshots. Built positioned on its first entry. Owns its
/// sources; exhausted copy sources are dropped as they are found empty.
///
/// Every entry read must carry its sync time (element 1) and state (element
/// 3); one without them is corrupt and reading it throws
/// std::bad_optional_access. Errors of the sources pass through.
///
/// Threading: the metadata store's actor, one call at a time.
class SnapshotIterator final : public StageIterator {
 public:
  /// `query`: the live App range to present. `chain`: the snapshot and every
  /// newer one, oldest first. `version`: the snapshot's version (node 0).
  /// The accessor is not owned and must outlive the iterator.
  SnapshotIterator(StageAccessor* lowerAccessor, const StageQuery& query, uint32_t snapshotId,
                   std::vector<uint32_t> chain, const Version& version);
  ~SnapshotIterator() override;

  bool IsValid() override { return currentSource_ != nullptr; }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override { return currentKey_; }
  ConstBoxedValue GetValue() const override { return currentValue_; }
  /// Does nothing right after construction or another MoveFirst; after a
  /// MoveNext it reopens every source and starts the range again.
  void MoveFirst() override;
  void MoveNext() override;
  /// The snapshot presented.
  uint32_t GetTag() override { return snapshotId_; }
  void SetMarked(bool /*marked*/) override {}

 private:
  struct PhysicalSnapshotIterator {
    uint32_t snapshotId;
    std::unique_ptr<StageIterator> iterator;
  };

  void SetUpInnerIterators();
  void SetUpLiveIterator();
  void SetUpSnapshotIterators();
  void FindNext();
  void FindNextSnapshotKey();
  void FindNextKeyInSnapshot(PhysicalSnapshotIterator& source);
  void FindNextLiveKey();
  /// Makes the candidate current when it sorts first; returns whether the
  /// candidate's key equals the current one.
  bool Merge(StageIterator* source, uint32_t sourceSnapshotId, const ConstBoxedKey& key,
             const ConstBoxedValue& value);

  StageAccessor* lowerAccessor_;
  StageQuery query_;
  uint32_t snapshotId_;
  std::vector<uint32_t> snapshotChain_;
  Version snapshotVersion_;
  std::vector<PhysicalSnapshotIterator> snapshotIterators_;
  std::unique_ptr<StageIterator> liveIterator_;
  StageIterator* currentSource_ = nullptr;
  BoxedKey currentKey_;
  BoxedValue currentValue_;
  uint32_t currentSnapshotId_ = kNoIteratorTag;
  bool positioned_ = false;
};
