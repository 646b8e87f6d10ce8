// The keys under which snapshots live in a metadata store and in the V3 key
// store.
//
// Snapshot key spaces of the metadata store: the copy of live key K kept for
// snapshot s is (SnapPhys 61, u32 s, nested K) and the key under which
// snapshot s shows K is (SnapView 62, u32 s, nested K), where nested K is the
// whole boxed tuple of K, its own index number first. Nested tuples compare
// element by element, so within one snapshot and one space the snapshot keys
// sort exactly as the live keys they wrap, and a live range maps onto one
// contiguous snapshot range.
//
// Snapshot bookkeeping key space (plain keys: the metadata store boxes them
// into App, the V3 store keeps them as they are):
//   (u8 5, u8 1, u32 id)        a snapshot record; its value is the format's
//                               (SnapshotKvHelperBase)
//   (u8 5, u8 2, "nextId")      the id the next snapshot gets: (u32)
//   (u8 5, u8 3, 16-byte uuid)  a stored snapshot schedule
#pragma once

#include <cstdint>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace boost::uuids {
struct uuid;
}

/// Element 0 of every bookkeeping key, and the families of element 1.
inline constexpr uint8_t kSnapshotKeyPrefix = 5;
inline constexpr uint8_t kSnapshotRecordFamily = 1;
inline constexpr uint8_t kSnapshotNextIdFamily = 2;
inline constexpr uint8_t kSnapshotScheduleFamily = 3;

/// (62, snapshotId, nested key).
BoxedKey MakeSnapshotViewKey(uint32_t snapshotId, const ConstBoxedKey& key);
/// (61, snapshotId, nested key).
BoxedKey MakeSnapshotPhysicalKey(uint32_t snapshotId, const ConstBoxedKey& key);

/// Every copy kept for the snapshot: (61, snapshotId, __min__) to
/// (61, snapshotId, __max__).
BoxedRange MakeSnapshotCopiesRange(uint32_t snapshotId);

/// The live key a snapshot key wraps, as a view into the snapshot key's own
/// bytes (valid while they are). Only for keys of index 61 or 62; a key
/// without the two elements throws the tuple's std::out_of_range (wrapped).
ConstBoxedKey UnwrapSnapshotKeyView(const ConstBoxedKey& snapshotKey);
/// The same, copied.
BoxedKey UnwrapSnapshotKey(const ConstBoxedKey& snapshotKey);
/// The snapshot id of a snapshot key (element 1); throws as above.
uint32_t GetSnapshotKeyId(const ConstBoxedKey& snapshotKey);
/// Whether the key lies in SnapPhys or SnapView.
bool IsSnapshotKey(const ConstBoxedKey& key);

/// (5, 1, id).
Tuple MakeSnapshotKey(uint32_t id);
/// (5, 1, __min__) to (5, 1, __max__): every snapshot record.
TupleRange MakeSnapshotsRange();
/// (5, 2, "nextId").
Tuple MakeNextIdKey();
/// (nextId).
Tuple MakeNextIdValue(uint32_t nextId);
/// Whether element 0 is the u8 5 and element 1 the value 1. Keys that come
/// from elsewhere may be anything: a key of fewer than two elements, or
/// whose element 0 is not a u8, is not a record key.
bool IsSnapshotRecordKey(const ConstTuple& key);
/// (5, 3, scheduleId): the key of a stored snapshot schedule.
Tuple MakeScheduleKey(const boost::uuids::uuid& scheduleId);
/// (5, 3, __min__) to (5, 3, __max__): every stored schedule and nothing else.
TupleRange MakeSchedulesRange();
/// Element 2 of a record key; a shorter key throws the tuple's
/// std::out_of_range (wrapped).
uint32_t GetSnapshotIdFromKey(const ConstTuple& key);

/// The value encoding of a snapshot record in one store format. Stateless;
/// any thread.
class SnapshotKvHelperBase {
 public:
  virtual ~SnapshotKvHelperBase() = default;
  virtual Tuple EncodeSnapshotValue(const SnapshotInfo& info) const = 0;
  /// The record of a record key and its stored value. Values come from disk
  /// or the hub; an implementation throws on one it cannot read.
  virtual SnapshotInfo DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const = 0;
};
