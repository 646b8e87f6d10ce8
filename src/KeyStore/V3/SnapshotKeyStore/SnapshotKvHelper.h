// The V3 format's side of the snapshot vocabulary: the value of a snapshot
// record, the byte ranges of live and physical snapshot keys, and the scan
// that collects the physical keys which keep a snapshot's values.
//
// Key spaces (element 0, u8):
//   1 live key:              (1, nested logical key, Version compared, ...)
//   3 physical snapshot key: (3, u32 snapshot id, nested logical key,
//                             Version, Version compared, u8 marker)
// A physical key's marker says whether the logical key existed in the
// snapshot (kLiveMarker, its value is the snapshot's value) or not
// (kDeletedMarker).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStoreInterfaces.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace V3 {

inline constexpr uint8_t kLiveKeySpace = 1;
inline constexpr uint8_t kPhysicalSnapshotKeySpace = 3;
inline constexpr uint8_t kLiveMarker = 1;
inline constexpr uint8_t kDeletedMarker = 2;

/// Stateless. Record key: (u8 5, u8 1, u32 id). V3 record value:
/// (u8 state, blob label, blob version vector, u64 creationTime,
/// 16 bytes scheduleId); the version vector in VersionVector::Serialize
/// form, every entry.
class SnapshotKvHelper final : public SnapshotKvHelperBase {
 public:
  Tuple EncodeSnapshotValue(const SnapshotInfo& info) const override;
  /// The value comes from the store or the hub. A value of four elements,
  /// or whose element 4 is "__empty__", has a nil scheduleId. Fewer than four
  /// elements throw the tuple's out_of_range; a version blob shorter than 8
  /// bytes std::bad_cast (wrapped); a count that the blob cannot hold
  /// SerializationException "Unable to deserialize Version". Entries must be
  /// in node order, as every writer stores them.
  SnapshotInfo DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const override;
};

/// The live keys whose logical key lies in [begin, end] (encoded tuples),
/// both bounds inclusive whatever follows the logical key.
KeyRange MakeLiveRange(const ConstTuple& begin, const ConstTuple& end);
/// The physical keys of one snapshot whose logical key lies in [begin, end].
KeyRange MakePhysicalSnapshotRange(uint32_t snapshotId, const ConstTuple& begin, const ConstTuple& end);

/// The pairs of one collection, owning their bytes.
using OwnedPairs = std::vector<std::pair<MutableBuffer, MutableBuffer>>;

/// An iterator over pairs it owns; independent of any store once built.
/// Starts on the first pair. One user at a time.
class OwnedPairsIterator : public KeyStoreIterator {
 public:
  explicit OwnedPairsIterator(OwnedPairs pairs) : pairs_(std::move(pairs)) {}

  void Reset() override { cursor_ = 0; }
  void MoveNext() override {
    if (cursor_ < pairs_.size()) {
      ++cursor_;
    }
  }
  bool IsValid() override { return cursor_ < pairs_.size(); }
  bool StatusFlag() override { return false; }
  MemRange Key() override { return pairs_[cursor_].first.GetRange(); }
  MemRange Value() override { return pairs_[cursor_].second.GetRange(); }

 private:
  OwnedPairs pairs_;
  size_t cursor_ = 0;
};

/// A raw iterator over the physical keys of one snapshot whose logical key
/// lies in [range.start, range.end] (the bounds as logical encoded tuples).
std::unique_ptr<KeyStoreIterator> OpenPhysicalSnapshotKeys(const SnapshotKeyStoreInternal& store,
                                                           uint32_t snapshotId, const KeyRange& range);
/// Appends (logical key, value) of every kLiveMarker record from where
/// `physicalKeys` stands to its end; any other marker is skipped.
void CollectLivePhysicalKeys(KeyStoreIterator& physicalKeys, OwnedPairs& pairs);
/// Every kLiveMarker record in range of the listed snapshots, one snapshot
/// after the other in the order given, each in key order; not merged, so a
/// logical key kept by several snapshots comes once per record. Copies all
/// of it into memory before returning. Failures of the store propagate.
std::unique_ptr<KeyStoreIterator> MakePhysicalSnapshotIterator(const std::vector<uint32_t>& snapshotIds,
                                                               const SnapshotKeyStoreInternal& store,
                                                               const KeyRange& range);

}  // namespace V3
