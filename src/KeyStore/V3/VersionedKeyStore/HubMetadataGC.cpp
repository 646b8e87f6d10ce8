#include "KeyStore/V3/VersionedKeyStore/HubMetadataGC.h"

#include <limits>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

constexpr const char* kRetentionKey = "metadataGC.retentionPeriod";
constexpr const char* kIntervalKey = "metadataGC.markerInterval";

Tuple MarkerBound(const TupleElement& last) {
  Tuple bound = MakeMetaKey(MetaRecord::GcMarker);
  bound.Append(last);
  return bound;
}

// Puts the value under the key, stating the key's current value.
void PutStating(ConsistentKeyStoreBase* store, const Tuple& key, MemRange value) {
  MutableBuffer previous;
  if (store->Exists(key.GetRange())) {
    const MemRange old = store->Get(key.GetRange(), &previous);
    store->Put(key.GetRange(), value, old);
  } else {
    store->Put(key.GetRange(), value, std::nullopt);
  }
}

// Each iteration schedules the next one a marker interval later: at 0 the
// collector would run again at once, for ever, and keep the store's actor
// busy with markers.
void RefuseZeroInterval(uint64_t interval) {
  if (interval == 0) {
    ORVIK_THROW(InvalidArgumentException("markerInterval should be greater than 0"));
  }
}

}  // namespace

HubMetadataGC::HubMetadataGC(VersionedKeyStore* owner, Settings* settings, TimeSourcePtr time)
    : owner_(owner), store_(owner->GetConsistentStore()), time_(OrRealTime(std::move(time))) {
  if (settings != nullptr) {
    retentionPeriod_ = settings->Get(kRetentionKey, Poco::Dynamic::Var(retentionPeriod_)).convert<uint64_t>();
    markerInterval_ = settings->Get(kIntervalKey, Poco::Dynamic::Var(markerInterval_)).convert<uint64_t>();
  }
  RefuseZeroInterval(markerInterval_);
}

HubMetadataGC::~HubMetadataGC() = default;

void HubMetadataGC::Start() {
  try {
    ScheduleNext();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "HubMetadataGC initialization failure: " << GetExceptionMessage(e));
  }
}

std::optional<uint64_t> HubMetadataGC::FindMarker(uint64_t upTo) const {
  const Tuple low = MarkerBound(TupleElement::Min());
  const Tuple high = MarkerBound(TupleElement(upTo));
  auto iterator = store_->GetReverseIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!iterator->IsValid()) {
    return std::nullopt;
  }
  return ConstTuple(iterator->Key()).Get(2).GetUInt64();
}

void HubMetadataGC::ScheduleNext() {
  const uint64_t now = time_->SystemMs();
  uint64_t delay = 0;
  if (const std::optional<uint64_t> newest = FindMarker(now)) {
    const uint64_t age = now - *newest;
    delay = age >= markerInterval_ ? 0 : markerInterval_ - age;
  }
  ++iteration_;
  owner_->ScheduleGCIteration(delay, iteration_);
}

void HubMetadataGC::PerformGCIteration(uint64_t iteration) {
  if (iteration < iteration_) {
    return;
  }
  ++iteration_;
  owner_->ScheduleGCIteration(markerInterval_, iteration_);
  SaveMarker();
  if (retentionPeriod_ == 0) {
    return;
  }
  const uint64_t now = time_->SystemMs();
  if (now < retentionPeriod_) {
    return;
  }
  if (const std::optional<uint64_t> marker = FindMarker(now - retentionPeriod_)) {
    PerformGC(*marker);
  }
}

void HubMetadataGC::SaveMarker() {
  const Tuple key = MakeGcMarkerKey(time_->SystemMs());
  const VersionVector syncTime = owner_->GetSyncTime();
  MutableBuffer bytes;
  syncTime.Serialize(&bytes);
  PutStating(store_, key, bytes.GetRange());
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Saved metadata GC marker: " << key << " -> " << syncTime);
}

void HubMetadataGC::PerformGC(uint64_t markerTime) {
  MutableBuffer buffer;
  const MemRange markerValue = store_->Get(MakeGcMarkerKey(markerTime).GetRange(), &buffer);
  PutStating(store_, MakeMetaKey(MetaRecord::LastGc), markerValue);
  store_->Flush();
  const VersionVector covered = VersionVector::Deserialize(markerValue);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Metadata GC started.");
  Tuple from;
  from.Append(TupleElement(static_cast<uint8_t>(RecordKind::Deletion))).Append(TupleElement::Min());
  Tuple to;
  to.Append(TupleElement(static_cast<uint8_t>(RecordKind::Deletion))).Append(TupleElement::Max());
  const uint64_t collected = DeleteMatchingRecords(
      store_, from, to, [&](const ConstTuple& key) { return IsCollectable(key, covered, covered); }, false);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Metadata GC completed up to version vector: "
                                                << covered << ". Collected deletion records: " << collected);
  DeleteMarkers(markerTime);
}

void HubMetadataGC::DeleteMarkers(uint64_t upTo) {
  const Tuple low = MarkerBound(TupleElement::Min());
  const Tuple high = MarkerBound(TupleElement(upTo));
  auto batch = store_->CreateWriteBatch();
  {
    auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      batch->Delete(iterator->Key(), iterator->Value());
    }
  }
  const uint64_t deleted = batch->Size();
  store_->CommitWrites(batch);
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Deleted " << deleted << " metadata GC markers.");
}

bool HubMetadataGC::GetGCVersionVector(VersionVector* gcTime) {
  const Tuple key = MakeMetaKey(MetaRecord::LastGc);
  MutableBuffer buffer;
  MemRange value;
  try {
    value = store_->Get(key.GetRange(), &buffer);
  } catch (const std::out_of_range&) {
    return false;
  }
  *gcTime = VersionVector::Deserialize(value);
  return true;
}

void HubMetadataGC::UpdateSettings(Settings* settings) {
  constexpr uint64_t kAbsent = std::numeric_limits<uint64_t>::max();
  const uint64_t retention =
      settings == nullptr ? kAbsent : settings->Get(kRetentionKey, Poco::Dynamic::Var(kAbsent)).convert<uint64_t>();
  const uint64_t interval =
      settings == nullptr ? kAbsent : settings->Get(kIntervalKey, Poco::Dynamic::Var(kAbsent)).convert<uint64_t>();
  if ((retention == kAbsent) != (interval == kAbsent)) {
    ORVIK_THROW(InvalidArgumentException("Both retentionPeriod and markerInterval should be provided"));
  }
  if (retention == kAbsent) {
    return;
  }
  RefuseZeroInterval(interval);
  if (retention != 0 && retention <= interval) {
    ORVIK_THROW(InvalidArgumentException("retentionPeriod should be greater than markerInterval"));
  }
  retentionPeriod_ = retention;
  markerInterval_ = interval;
  try {
    ScheduleNext();
    ORVIK_LOG_INFO(LoggingSystem::Instance(), "Metadata GC settings have been successfully updated: retentionPeriod="
                                                  << retention << "ms, markerInterval=" << interval << "ms");
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "HubMetadataGC reinitialization failure: " << GetExceptionMessage(e));
  }
}

}  // namespace V3
