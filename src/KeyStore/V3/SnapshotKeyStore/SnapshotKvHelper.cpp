#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"

#include <initializer_list>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"

namespace V3 {

namespace {

KeyRange ToRange(const Tuple& begin, const Tuple& end) { return KeyRange(begin.GetRange(), end.GetRange()); }

}  // namespace

Tuple SnapshotKvHelper::EncodeSnapshotValue(const SnapshotInfo& info) const {
  MutableBuffer version;
  info.version.Serialize(&version);
  return BuildTuple({TupleElement(info.state), TupleElement(MemRange(info.label.data(), info.label.size())),
                     TupleElement(version.GetRange()), TupleElement(info.creationTime),
                     TupleElement(info.scheduleId)});
}

SnapshotInfo SnapshotKvHelper::DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const {
  SnapshotInfo info;
  if (value.Size() > 4) {
    const TupleElement schedule = value.Get(4);
    if (schedule.GetType() != TupleElementType::Empty) {
      info.scheduleId = schedule.GetUuid();
    }
  }
  info.id = key.Get(2).GetUInt32();
  info.state = value.Get(0).GetUInt8();
  const MemRange label = value.Get(1).GetMemRange();
  info.label.assign(label.Data(), label.Size());
  info.version = VersionVector::Deserialize(value.Get(2).GetMemRange());
  info.creationTime = value.Get(3).GetUInt64();
  return info;
}

KeyRange MakeLiveRange(const ConstTuple& begin, const ConstTuple& end) {
  return ToRange(BuildTuple({TupleElement(kLiveKeySpace), TupleElement(begin), TupleElement::Min()}),
                 BuildTuple({TupleElement(kLiveKeySpace), TupleElement(end), TupleElement::Max()}));
}

KeyRange MakePhysicalSnapshotRange(uint32_t snapshotId, const ConstTuple& begin, const ConstTuple& end) {
  return ToRange(BuildTuple({TupleElement(kPhysicalSnapshotKeySpace), TupleElement(snapshotId), TupleElement(begin),
                             TupleElement::Min()}),
                 BuildTuple({TupleElement(kPhysicalSnapshotKeySpace), TupleElement(snapshotId), TupleElement(end),
                             TupleElement::Max()}));
}

std::unique_ptr<KeyStoreIterator> OpenPhysicalSnapshotKeys(const SnapshotKeyStoreInternal& store,
                                                           uint32_t snapshotId, const KeyRange& range) {
  const KeyRange physical =
      MakePhysicalSnapshotRange(snapshotId, ConstTuple(range.start.GetRange()), ConstTuple(range.end.GetRange()));
  return store.GetInnerIterator(physical);
}

void CollectLivePhysicalKeys(KeyStoreIterator& physicalKeys, OwnedPairs& pairs) {
  const Logger& logger = LoggingSystem::Instance();
  for (; physicalKeys.IsValid(); physicalKeys.MoveNext()) {
    const ConstTuple key(physicalKeys.Key());
    if (key.Get(5).GetUInt8() == kLiveMarker) {
      ORVIK_LOG_TRACE(logger, "Found physical LIVE key in snapshot " << key.ToString());
      const TupleElement logical = key.Get(2);
      pairs.emplace_back(MutableBuffer(ConstTuple(logical).GetRange()), MutableBuffer(physicalKeys.Value()));
    } else {
      ORVIK_LOG_TRACE(logger, "Skipped physical DELETED key in snapshot " << key.ToString());
    }
  }
}

std::unique_ptr<KeyStoreIterator> MakePhysicalSnapshotIterator(const std::vector<uint32_t>& snapshotIds,
                                                               const SnapshotKeyStoreInternal& store,
                                                               const KeyRange& range) {
  OwnedPairs pairs;
  for (uint32_t id : snapshotIds) {
    const std::unique_ptr<KeyStoreIterator> physicalKeys = OpenPhysicalSnapshotKeys(store, id, range);
    CollectLivePhysicalKeys(*physicalKeys, pairs);
  }
  return std::make_unique<OwnedPairsIterator>(std::move(pairs));
}

}  // namespace V3
