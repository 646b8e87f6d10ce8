/*
 * Turns snapshot records into tuples and back, and reads, adds, replaces and erases them through
 * the tuple store. Each change goes through a write batch of its own, so whatever one call puts in
 * its batch is committed together. The helper chosen at construction encodes and decodes every
 * record here, while keys and the id counter do not depend on it. The client variant refreshes its
 * cache first and then runs the same read.
 */
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"

#include <initializer_list>
#include <utility>

#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"

namespace {

// The format from which records carry the current value encoding.
constexpr uint16_t kFirstCurrentFormat = 4;

// A live read without limits.
KeyRangeQuery LiveQuery(const TupleRange& range) { return KeyRangeQuery(range, kNoSnapshotId); }

}  // namespace

// ---- SnapshotKvHelper ---------------------------------------------------------

Tuple SnapshotKvHelper::EncodeSnapshotValue(const SnapshotInfo& info) const {
  // Node 0's counter is the one part of the vector that survives storage: {0: 25, 3: 7} is written
  // as 25 at node 0.
  const Version version(0, info.version.Get(0));
  return BuildTuple({TupleElement(info.state), TupleElement(MemRange(info.label.data(), info.label.size())),
                     TupleElement(version), TupleElement(info.creationTime), TupleElement(info.scheduleId)});
}

// The id comes from the key, since the value does not hold it; the element positions must match
// the order used by EncodeSnapshotValue.
SnapshotInfo SnapshotKvHelper::DecodeSnapshot(const ConstTuple& key, const ConstTuple& value) const {
  SnapshotInfo info;
  info.id = GetSnapshotIdFromKey(key);
  info.state = value.Get(0).GetUInt8();
  const TupleElement label = value.Get(1);
  // An element of type Empty is not read as a blob; the label then stays the empty string.
  if (label.GetType() != TupleElementType::Empty) {
    const MemRange bytes = label.GetMemRange();
    info.label.assign(bytes.Data(), bytes.Size());
  }
  info.version.Add(value.Get(2).GetVersion());
  info.creationTime = value.Get(3).GetUInt64();
  // The size is tested first because asking a four-element value for element 4 would throw.
  if (value.Size() > 4) {
    const TupleElement schedule = value.Get(4);
    if (schedule.GetType() != TupleElementType::Empty) {
      info.scheduleId = schedule.GetUuid();
    }
  }
  return info;
}

// ---- SnapshotConfig -----------------------------------------------------------

SnapshotConfig::SnapshotConfig(TupleKeyStore* store, const KelsumVersion& format) : store_(store) {
  if (format.Value() < kFirstCurrentFormat) {
    helper_ = std::make_unique<V3::SnapshotKvHelper>();
  } else {
    helper_ = std::make_unique<SnapshotKvHelper>();
  }
}

SnapshotConfig::~SnapshotConfig() = default;

SnapshotList SnapshotConfig::ReadSnapshots() {
  SnapshotList snapshots;
  const std::unique_ptr<IteratorBase<ConstTuple>> records = store_->GetIterator(LiveQuery(MakeSnapshotsRange()));
  for (; records->IsValid(); records->MoveNext()) {
    snapshots.push_back(helper_->DecodeSnapshot(records->GetKey(), records->GetValue()));
  }
  return snapshots;
}

// The counter is read before the batch is filled, and the record and the advanced counter share
// that batch, so an id cannot be used up without the counter moving on. In a store without a
// counter the record gets id 1 and the counter becomes 2.
SnapshotInfo SnapshotConfig::WriteNewSnapshot(const std::string& label, const VersionVector& version,
                                              uint64_t creationTime, const boost::uuids::uuid& scheduleId) {
  const std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  SnapshotInfo info;
  info.id = ReadNextSnapshotId();
  info.state = static_cast<uint8_t>(SnapshotState::ACTIVE);
  info.label = label;
  info.version = version;
  info.creationTime = creationTime;
  info.scheduleId = scheduleId;
  PutSnapshotRecord(*batch, info);
  batch->Put(MakeNextIdKey(), MakeNextIdValue(info.id + 1));
  store_->Commit(batch);
  return info;
}

void SnapshotConfig::WriteSnapshot(const SnapshotInfo& info) {
  const std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  PutSnapshotRecord(*batch, info);
  store_->Commit(batch);
}

void SnapshotConfig::EraseSnapshot(uint32_t id) {
  const std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
  batch->Delete(MakeSnapshotKey(id));
  store_->Commit(batch);
}

uint32_t SnapshotConfig::ReadNextSnapshotId() {
  const Tuple key = MakeNextIdKey();
  // Both ends of the range are the counter's own key, so the iterator yields that record or
  // nothing.
  const std::unique_ptr<IteratorBase<ConstTuple>> counter =
      store_->GetIterator(LiveQuery(TupleRange(key.GetRange(), key.GetRange())));
  if (counter->IsValid()) {
    return counter->GetValue().Get(0).GetUInt32();
  }
  return 1;
}

void SnapshotConfig::PutSnapshotRecord(TupleWriteBatch& batch, const SnapshotInfo& info) const {
  batch.Put(MakeSnapshotKey(info.id), helper_->EncodeSnapshotValue(info));
}

// ---- ClientSnapshotConfig -----------------------------------------------------

ClientSnapshotConfig::ClientSnapshotConfig(TupleKeyStore* store, MetaStoreCacheControl* cacheControl,
                                           const KelsumVersion& format)
    : SnapshotConfig(store, format), cacheControl_(cacheControl) {}

// The fetch runs on every call, even once the range is pinned, because pinning keeps records
// cached but does not refresh them.
SnapshotList ClientSnapshotConfig::ReadSnapshots() {
  const TupleRange range = MakeSnapshotsRange();
  cacheControl_->FetchRange(range);
  if (!pinned_) {
    cacheControl_->PinRanges({range}, MetaStorePinType::HardPin);
    // Set only after the pin call has returned, so an exception leaves it false.
    pinned_ = true;
  }
  return SnapshotConfig::ReadSnapshots();
}
