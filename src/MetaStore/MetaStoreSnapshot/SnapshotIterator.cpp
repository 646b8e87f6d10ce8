/*
 * Walks the keys and values a snapshot sees by merging the live data with the copies stored for
 * the snapshots in its chain. Each step advances the source that supplied the current entry, then
 * compares the heads of all sources again and takes the smallest live key. Sources that lose stay
 * where they are and compete again in the next step. Copies are examined before live data, and
 * that order decides which value wins when both hold the same key.
 */
#include "MetaStore/MetaStoreSnapshot/SnapshotIterator.h"

#include <utility>

#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"

namespace {

// The sync time and state every entry must carry; value() throws
// std::bad_optional_access for a corrupt entry.
Version SyncTimeOf(const ConstBoxedValue& value) { return value.GetSecondElement().value(); }
uint8_t StateOf(const ConstBoxedValue& value) { return value.GetFourthElementByte().value(); }

}  // namespace

// Positions itself on the first entry, so a new iterator can be read at once and errors from
// opening the sources already surface here.
SnapshotIterator::SnapshotIterator(StageAccessor* lowerAccessor, const StageQuery& query, uint32_t snapshotId,
                                   std::vector<uint32_t> chain, const Version& version)
    : lowerAccessor_(lowerAccessor),
      query_(query),
      snapshotId_(snapshotId),
      snapshotChain_(std::move(chain)),
      snapshotVersion_(version) {
  MoveFirst();
}

SnapshotIterator::~SnapshotIterator() = default;

void SnapshotIterator::MoveFirst() {
  ORVIK_PROFILE_FUNCTION();
  // Nothing has moved since the last positioning, so the sources need not be opened again. After a
  // MoveNext the flag is false and a full restart follows.
  if (positioned_) {
    return;
  }
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "SnapIterator MoveFirst " << query_.range.ToString());
  SetUpInnerIterators();
  MoveNext();
  // Has to come last, because MoveNext clears the flag.
  positioned_ = true;
}

void SnapshotIterator::MoveNext() {
  ORVIK_PROFILE_FUNCTION();
  positioned_ = false;
  // Null right after set-up, so the first call examines the heads without skipping one; also null
  // past the end, where nothing is left to advance.
  if (currentSource_ != nullptr) {
    currentSource_->MoveNext();
  }
  FindNext();
}

void SnapshotIterator::SetUpInnerIterators() {
  ORVIK_PROFILE_FUNCTION();
  SetUpLiveIterator();
  SetUpSnapshotIterators();
  currentSource_ = nullptr;
  currentKey_ = BoxedKey();
  currentValue_ = BoxedValue();
  currentSnapshotId_ = kNoIteratorTag;
}

void SnapshotIterator::SetUpLiveIterator() {
  ORVIK_PROFILE_FUNCTION();
  liveIterator_.reset();
  liveIterator_ = lowerAccessor_->GetIterator(query_);
}

void SnapshotIterator::SetUpSnapshotIterators() {
  ORVIK_PROFILE_FUNCTION();
  snapshotIterators_.clear();
  snapshotIterators_.reserve(snapshotChain_.size());
  for (uint32_t id : snapshotChain_) {
    // The same key range is moved into each snapshot's own key space by wrapping both of its ends
    // with the snapshot's id.
    const StageQuery copies(BoxedRange(MakeSnapshotPhysicalKey(id, query_.range.GetBegin()),
                                       MakeSnapshotPhysicalKey(id, query_.range.GetEnd())),
                            kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    snapshotIterators_.push_back(PhysicalSnapshotIterator{id, lowerAccessor_->GetIterator(copies)});
  }
}

// The previous entry is cleared first, since Merge takes any candidate while there is no current
// source; a leftover key would beat the larger keys that follow it.
void SnapshotIterator::FindNext() {
  currentSource_ = nullptr;
  currentKey_ = BoxedKey();
  currentValue_ = BoxedValue();
  currentSnapshotId_ = kNoIteratorTag;
  FindNextSnapshotKey();
  FindNextLiveKey();
}

void SnapshotIterator::FindNextSnapshotKey() {
  ORVIK_PROFILE_FUNCTION();
  // The position advances only past a source that still has entries; after an erase the next
  // source has slid into the same place. Erasing does not disturb currentSource_, which points at
  // an iterator itself and not at its place in the list, and an exhausted source is never the
  // current one.
  for (size_t position = 0; position < snapshotIterators_.size();) {
    FindNextKeyInSnapshot(snapshotIterators_[position]);
    if (snapshotIterators_[position].iterator->IsValid()) {
      ++position;
    } else {
      snapshotIterators_.erase(snapshotIterators_.begin() + static_cast<std::ptrdiff_t>(position));
    }
  }
}

void SnapshotIterator::FindNextKeyInSnapshot(PhysicalSnapshotIterator& source) {
  ORVIK_PROFILE_FUNCTION();
  StageIterator& copies = *source.iterator;
  // A copy newer than the snapshot belongs to a newer snapshot only. Copies
  // are always live values: their state is not looked at.
  while (copies.IsValid() && SyncTimeOf(copies.GetValue()) > snapshotVersion_) {
    copies.MoveNext();
  }
  if (!copies.IsValid()) {
    return;
  }
  const ConstBoxedKey copyKey = copies.GetKey();
  const ConstBoxedValue value = copies.GetValue();
  // Sources are compared by live key. Physical keys contain the snapshot id, so they would not
  // match across snapshots or against live data.
  const ConstBoxedKey liveKey = UnwrapSnapshotKeyView(copyKey);
  ORVIK_LOG_TRACE(LoggingSystem::Instance(),
                  "Found key in snapshot "
                      << copyKey.GetBoxedTuple().ToString() << " value=" << value.GetBoxedTuple().ToString()
                      << ", unboxedKey= " << liveKey.GetBoxedTuple().ToString()
                      << ", unboxedValue=" << value.Unbox().ToString() << ", snapVer=" << snapshotVersion_);
  // True means an earlier source in the chain already offered this key; that one is kept and this
  // source steps past its duplicate.
  if (Merge(&copies, source.snapshotId, liveKey, value)) {
    ORVIK_LOG_FATAL(LoggingSystem::Instance(), "We should never be shadowing keys.");
    copies.MoveNext();
  }
}

void SnapshotIterator::FindNextLiveKey() {
  ORVIK_PROFILE_FUNCTION();
  StageIterator& live = *liveIterator_;
  // With a snapshot version of 50, a live value of sync time 70 is skipped and the key appears
  // only if a copy supplies it; a value of sync time 40 is a candidate if its state is 0.
  while (live.IsValid() && (SyncTimeOf(live.GetValue()) > snapshotVersion_ || StateOf(live.GetValue()) != 0)) {
    live.MoveNext();
  }
  if (!live.IsValid()) {
    return;
  }
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Found key for snapshot in LIVE "
                                                 << live.GetKey().ToString() << " syncTime="
                                                 << SyncTimeOf(live.GetValue()) << " snapVer=" << snapshotVersion_);
  // The copy holds the value the snapshot saw; the live one came later.
  if (Merge(&live, kNoIteratorTag, live.GetKey(), live.GetValue())) {
    live.MoveNext();
  }
}

// Offers one source's head as the next entry and returns true only when its key equals the current
// one, telling the caller to step past it. With "c" current, "d" is left waiting, "a" replaces it,
// and another "c" returns true with the first one kept. A replaced source is not advanced, so its
// key is offered again later.
bool SnapshotIterator::Merge(StageIterator* source, uint32_t sourceSnapshotId, const ConstBoxedKey& key,
                             const ConstBoxedValue& value) {
  if (currentSource_ != nullptr) {
    const int order = ConstTuple::Compare(key.Unbox(), currentKey_.Unbox(), true);
    if (order > 0) {
      return false;
    }
    if (order == 0) {
      return true;
    }
  }
  currentSource_ = source;
  currentSnapshotId_ = sourceSnapshotId;
  currentKey_ = BoxedKey(key);
  currentValue_ = BoxedValue::FromConstBoxedValue(value);
  return false;
}
