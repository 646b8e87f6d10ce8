#include "KeyStore/V3/SnapshotKeyStore/SnapshotIterator.h"

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"

namespace V3 {

SnapshotIterator::SnapshotIterator(SnapshotKeyStoreInternal* store, const KeyRangeQuery& query)
    : store_(store), query_(query), snapVer_(store->GetSnapshotVersion(query.snapshotId)) {
  MoveFirst();
}

SnapshotIterator::~SnapshotIterator() = default;

ConstTuple SnapshotIterator::GetValue() const { return ConstTuple(currentSource_->Value()); }

void SnapshotIterator::MoveFirst() {
  SetUpInnerIterators();
  MoveNext();
}

void SnapshotIterator::SetUpInnerIterators() {
  ranges_.clear();
  const ConstTuple begin(query_.start.GetRange());
  const ConstTuple end(query_.end.GetRange());
  ranges_.push_back(MakeLiveRange(begin, end));
  liveIterator_ = store_->GetInnerIterator(ranges_.back());
  snapshotIterators_.clear();
  for (uint32_t id : store_->GetSnapshotChain(query_.snapshotId)) {
    ranges_.push_back(MakePhysicalSnapshotRange(id, begin, end));
    snapshotIterators_.push_back(SnapshotIteratorEntry{id, store_->GetInnerIterator(ranges_.back())});
  }
  currentSource_ = nullptr;
  currentKey_ = ConstTuple();
}

void SnapshotIterator::MoveNext() {
  do {
    if (currentSource_ != nullptr) {
      currentSource_->MoveNext();
    }
    FindNextKey();
  } while (currentKey_.DataSize() != 0 && currentMarker_ == kDeletedMarker);
}

void SnapshotIterator::FindNextKey() {
  currentSource_ = nullptr;
  currentKey_ = ConstTuple();
  for (size_t i = 0; i < snapshotIterators_.size();) {
    FindNextKeyInSnapshot(snapshotIterators_[i]);
    if (snapshotIterators_[i].iterator->IsValid()) {
      ++i;
    } else {
      snapshotIterators_.erase(snapshotIterators_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  FindNextLiveKey();
}

bool SnapshotIterator::IsVisible(const Version& version) const {
  return snapVer_.Get(version.GetNodeId()) >= version.GetCounter();
}

void SnapshotIterator::Offer(KeyStoreIterator& source, const ConstTuple& key, const ConstTuple& logical,
                             uint64_t markerIndex) {
  if (currentKey_.DataSize() == 0 || ConstTuple::Compare(logical, currentKey_, true) < 0) {
    currentMarker_ = key.Get(markerIndex).GetUInt8();
    currentSource_ = &source;
    currentKey_ = logical;
  } else if (ConstTuple::Compare(logical, currentKey_, true) == 0) {
    source.MoveNext();
  }
}

void SnapshotIterator::FindNextKeyInSnapshot(SnapshotIteratorEntry& entry) {
  KeyStoreIterator& source = *entry.iterator;
  const Logger& logger = LoggingSystem::Instance();
  while (source.IsValid()) {
    const ConstTuple key(source.Key());
    if (!IsVisible(key.Get(4).GetVersion())) {
      source.MoveNext();
      continue;
    }
    const ConstTuple logical(key.Get(2));
    ORVIK_LOG_TRACE(
        logger, "Found key in snapshot " << entry.snapshotId << ": " << key.ToString() << " snapVer=" << snapVer_);
    Offer(source, key, logical, 5);
    return;
  }
}

void SnapshotIterator::FindNextLiveKey() {
  KeyStoreIterator& source = *liveIterator_;
  const Logger& logger = LoggingSystem::Instance();
  while (source.IsValid()) {
    const ConstTuple key(source.Key());
    const Version version = key.Get(2).GetVersion();
    if (!IsVisible(version)) {
      source.MoveNext();
      continue;
    }
    const ConstTuple logical(key.Get(1));
    ORVIK_LOG_TRACE(logger, "Found key for snapshot in LIVE " << key.ToString() << " ver=" << version
                                                              << " snapVer=" << snapVer_);
    Offer(source, key, logical, 0);
    return;
  }
}

}  // namespace V3
