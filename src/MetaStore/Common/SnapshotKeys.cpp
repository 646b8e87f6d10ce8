#include "MetaStore/Common/SnapshotKeys.h"

#include <initializer_list>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Common/Tuple/TupleElement.h"

namespace {

BoxedKey WrapKey(uint8_t index, uint32_t snapshotId, const ConstBoxedKey& key) {
  return BoxedKey(BuildTuple({TupleElement(index), TupleElement(snapshotId), TupleElement(key.GetBoxedTuple())}));
}

const std::string kNextIdName = "nextId";

}  // namespace

BoxedKey MakeSnapshotViewKey(uint32_t snapshotId, const ConstBoxedKey& key) {
  return WrapKey(BoxedIndex::SnapView, snapshotId, key);
}

BoxedKey MakeSnapshotPhysicalKey(uint32_t snapshotId, const ConstBoxedKey& key) {
  return WrapKey(BoxedIndex::SnapPhys, snapshotId, key);
}

BoxedRange MakeSnapshotCopiesRange(uint32_t snapshotId) {
  return BoxedRange(
      BoxedKey(BuildTuple({TupleElement(BoxedIndex::SnapPhys), TupleElement(snapshotId), TupleElement::Min()})),
      BoxedKey(BuildTuple({TupleElement(BoxedIndex::SnapPhys), TupleElement(snapshotId), TupleElement::Max()})));
}

ConstBoxedKey UnwrapSnapshotKeyView(const ConstBoxedKey& snapshotKey) {
  return ConstBoxedKey::Parse(ConstTuple(snapshotKey.Unbox().Get(1)));
}

BoxedKey UnwrapSnapshotKey(const ConstBoxedKey& snapshotKey) { return BoxedKey(UnwrapSnapshotKeyView(snapshotKey)); }

uint32_t GetSnapshotKeyId(const ConstBoxedKey& snapshotKey) { return snapshotKey.Unbox().Get(0).GetUInt32(); }

bool IsSnapshotKey(const ConstBoxedKey& key) {
  const uint8_t index = key.GetIndexId();
  return index == BoxedIndex::SnapPhys || index == BoxedIndex::SnapView;
}

Tuple MakeSnapshotKey(uint32_t id) {
  return BuildTuple({TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotRecordFamily), TupleElement(id)});
}

TupleRange MakeSnapshotsRange() {
  const Tuple begin =
      BuildTuple({TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotRecordFamily), TupleElement::Min()});
  const Tuple end =
      BuildTuple({TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotRecordFamily), TupleElement::Max()});
  return TupleRange(begin.GetRange(), end.GetRange());
}

Tuple MakeNextIdKey() {
  return BuildTuple(
      {TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotNextIdFamily), TupleElement(kNextIdName)});
}

Tuple MakeNextIdValue(uint32_t nextId) { return BuildTuple({TupleElement(nextId)}); }

Tuple MakeScheduleKey(const boost::uuids::uuid& scheduleId) {
  return BuildTuple(
      {TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotScheduleFamily), TupleElement(scheduleId)});
}

TupleRange MakeSchedulesRange() {
  const Tuple begin =
      BuildTuple({TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotScheduleFamily), TupleElement::Min()});
  const Tuple end =
      BuildTuple({TupleElement(kSnapshotKeyPrefix), TupleElement(kSnapshotScheduleFamily), TupleElement::Max()});
  return TupleRange(begin.GetRange(), end.GetRange());
}

bool IsSnapshotRecordKey(const ConstTuple& key) {
  if (key.Size() < 2) {
    return false;
  }
  const TupleElement prefix = key.Get(0);
  const TupleElement family = key.Get(1);
  return prefix.GetType() == TupleElementType::UInt8 && prefix.GetUInt8() == kSnapshotKeyPrefix &&
         family.GetType() == TupleElementType::UInt8 && family.GetUInt8() == kSnapshotRecordFamily;
}

uint32_t GetSnapshotIdFromKey(const ConstTuple& key) { return key.Get(2).GetUInt32(); }
