/*
 * Maintains a running XOR checksum over the entries of the store below and keeps it in a record of
 * that same store. Open settles the starting value and writes it flagged dirty, commits fold their
 * changes in and carry the new record along, and Close writes the flag clean. Reads go straight to
 * the accessor below. XOR carries the scheme: folding a digest in a second time removes it, so an
 * entry can be replaced or taken out without a scan, and the order of entries does not matter.
 */
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/TextUtils.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"

namespace {

BoxedKey ChecksumKey() {
  Tuple inner;
  inner.Append(TupleElement(std::string("checksum")));
  return BoxedKey(BoxedIndex::Checksum, inner);
}

BoxedValue ChecksumValue(const MetaStoreHash::Checksum& checksum, bool dirty) {
  Tuple plain;
  plain.Append(TupleElement(MemRange(checksum.data(), checksum.size())));
  plain.Append(TupleElement(static_cast<uint8_t>(dirty ? 1 : 0)));
  return BoxedValue(plain);
}

BoxedKey RangeEnd(uint8_t index, const TupleElement& bound) {
  Tuple inner;
  inner.Append(bound);
  return BoxedKey(index, inner);
}

// Every index below the checksum record's own, whole.
StageQuery CoveredRangeQuery() {
  // The record must stay outside these bounds: inside them, storing a checksum would change the
  // very data it describes.
  return StageQuery(BoxedRange(RangeEnd(0, TupleElement::Min()), RangeEnd(100, TupleElement::Max())), kNoSnapshotId,
                    UINT64_MAX, UINT64_MAX);
}

// The record in a stored value; a value that is not a boxed one is no record.
PersistedChecksum RecordOf(const ConstBoxedValue& value, const Logger& logger) {
  // A bad value goes on as an empty tuple, not as null, since null is how the callers report that
  // no record is stored.
  const ConstTuple record = value.IsBad() ? ConstTuple() : value.Unbox();
  return ::ReadPersistedChecksum(&record, logger);
}

void XorTuple(const ConstTuple& tuple, MetaStoreHash::Checksum& checksum) {
  XorDigestInto(MemRange(tuple.Data(), tuple.DataSize()), checksum);
}

}  // namespace

MetaStoreHash::MetaStoreHash(const Logger& parent, MetaStoreHashParams&& params)
    : MetaStoreStage(parent, "Hash", 0), params_(std::move(params)) {
  if (params_.progress) {
    // An interval of 0 would divide by zero at the first key.
    params_.progress->interval = std::max<uint64_t>(params_.progress->interval, 1);
  }
}

MetaStoreHash::~MetaStoreHash() = default;

void MetaStoreHash::ConnectStages() {
  MetaStoreStage::ConnectStages();
  lowerUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  lowerAccessor_ = FindStage<StageAccessor>(GetLowerStage());
}

void MetaStoreHash::Open() {
  MetaStoreStage::Open();
  // Has to come before the write below, which replaces the record left by the previous run.
  const Checksum start = ChooseStartChecksum();
  try {
    // With the dirty flag stored before any commit, a process that ends without Close leaves it
    // behind for the next Open to see.
    PersistChecksum(start, true);
  } catch (const MetadataCorruptedException& e) {
    ReportLowLevelError(e, *this, params_.corruptionHandler);
  } catch (const DataCorruptedException& e) {
    ReportLowLevelError(e, *this, params_.corruptionHandler);
  }
  // Close writes a record only when this is set, so an Open that threw earlier does not lead to a
  // clean flag for a checksum that was not settled.
  open_ = true;
}

void MetaStoreHash::Close() {
  ORVIK_DEBUG_POINT("ConsistentKeyStore.Destructor");
  if (open_) {
    // Must precede the base Close, which closes the stages this write goes through.
    PersistChecksum(checksum_, false);
  }
  MetaStoreStage::Close();
}

void MetaStoreHash::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  lowerUpdater_->PrepareUpdates(updates);
}

// The sets share `next` and `landed`, so each set's record holds the checksum as it stands after
// that set and those before it; the last one carries the total of the commit.
void MetaStoreHash::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  Checksum next = checksum_;
  uint64_t entries = 0;
  Landed landed;
  for (MetaStoreUpdates* set : updates) {
    entries += ProcessUpdates(*set, landed, next);
    // Added after ProcessUpdates has walked the set, so the record is not folded into its own
    // checksum.
    set->AddPut(ChecksumKey(), ChecksumValue(next, true));
  }
  ORVIK_DEBUG_POINT("ConsistentKeyStore.BeforeCommit");
  lowerUpdater_->CommitUpdates(updates);
  stats_.updatedEntries += entries;
  checksum_ = next;
  ORVIK_DEBUG_POINT("ConsistentKeyStore.AfterCommit");
}

void MetaStoreHash::Flush() { lowerUpdater_->Flush(); }

std::unique_ptr<StageIterator> MetaStoreHash::GetIterator(const StageQuery& query) {
  return lowerAccessor_->GetIterator(query);
}

std::unique_ptr<StageReverseIterator> MetaStoreHash::GetReverseIterator(const StageQuery& query) {
  return lowerAccessor_->GetReverseIterator(query);
}

std::optional<BoxedValue> MetaStoreHash::FindValue(const ConstBoxedKey& key) {
  return lowerAccessor_->FindValue(key);
}

// Works out the change by XOR alone. Take a checksum of K^A for key K with value A: a put of B
// folds A and B, giving K^B, with the key's digest left in place; a delete then folds K and B,
// giving 0. A put of a key not stored folds both K and B, turning 0 into K^B.
void MetaStoreHash::FoldUpdate(const MetaStoreUpdate& update, const std::optional<BoxedValue>& stored,
                               Checksum& checksum) {
  const auto fold = [this](const ConstTuple& tuple, Checksum& into) {
    lanes_.Add(MemRange(tuple.Data(), tuple.DataSize()), into);
  };
  switch (update.GetOperation()) {
    case UpdateOperation::Put:
      if (stored) {
        fold(stored->GetBoxedTuple(), checksum);
      } else {
        fold(update.GetKey().GetBoxedTuple(), checksum);
      }
      fold(update.GetValue().GetBoxedTuple(), checksum);
      break;
    case UpdateOperation::Delete:
      // A key that is not stored leaves nothing.
      if (stored) {
        fold(update.GetKey().GetBoxedTuple(), checksum);
        fold(stored->GetBoxedTuple(), checksum);
      }
      break;
    default:
      break;
  }
}

uint64_t MetaStoreHash::ProcessUpdates(const MetaStoreUpdates& updates, Landed& landed, Checksum& checksum) {
  ORVIK_PROFILE_FUNCTION();
  for (const MetaStoreUpdate& update : updates) {
    const ConstTuple& keyTuple = update.GetKey().GetBoxedTuple();
    std::string key(keyTuple.Data(), keyTuple.DataSize());
    auto found = landed.find(key);
    // The store below still holds the state from before the commit, so it is asked only on a key's
    // first appearance; afterwards `landed` is what counts.
    if (found == landed.end()) {
      found = landed.emplace(std::move(key), lowerAccessor_->FindValue(update.GetKey())).first;
    }
    FoldUpdate(update, found->second, checksum);
    if (update.GetOperation() == UpdateOperation::Put) {
      found->second = update.GetValue();
    } else if (update.GetOperation() == UpdateOperation::Delete) {
      // Emptied, not erased: an erased key would be read from the store again and yield the
      // deleted value. With K=A stored, a delete and then a put of B fold K, A, K and B, turning
      // K^A into K^B; with A read again, the put would fold A and B and end at A^B.
      found->second.reset();
    }
  }
  // CommitUpdates stores the checksum in the set's record right after this call, so digests still
  // waiting in the lanes have to be folded in per set, not once per commit.
  lanes_.Finish(checksum);
  return updates.GetCount();
}

void MetaStoreHash::ReportProgress(uint64_t count) const {
  if (params_.progress) {
    params_.progress->callback(count);
  }
}

MetaStoreHash::Checksum MetaStoreHash::CalculateActualChecksum() {
  ORVIK_LOG_NOTICE(*this, "Calculating checksum...");
  const int64_t started = SteadyClockNow();
  ReportProgress(0);
  Checksum sum{};
  uint64_t count = 0;
  std::unique_ptr<StageIterator> iterator = lowerAccessor_->GetIterator(CoveredRangeQuery());
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    // Covers reading and digesting the entry; exceptions from MoveFirst, MoveNext or the progress
    // callback leave unchanged.
    try {
      XorTuple(iterator->GetKey().GetBoxedTuple(), sum);
      XorTuple(iterator->GetValue().GetBoxedTuple(), sum);
    } catch (const std::exception& e) {
      ORVIK_THROW(MetadataCorruptedException(GetExceptionMessage(e)));
    }
    ++count;
    // With an interval of 100 and 250 keys the callback gets 0, 100, 200 and 250; with 200 keys
    // the closing report repeats 200.
    if (params_.progress && count % params_.progress->interval == 0) {
      params_.progress->callback(count);
    }
    ORVIK_DEBUG_POINT("ConsistentKeyStore.CalculateActualChecksum");
  }
  ReportProgress(count);
  stats_.checkedKeys += count;
  stats_.lastCheckDurationMs = static_cast<uint64_t>(GetElapsedUs(started)) / 1000;
  stats_.lastCheckChecksum = sum;
  ORVIK_LOG_NOTICE(*this, "Checksum calculated in "
                              << FormatDuration(static_cast<double>(stats_.lastCheckDurationMs) / 1000.0)
                              << ", total keys = " << count);
  return sum;
}

PersistedChecksum MetaStoreHash::ReadPersistedChecksum() {
  std::unique_ptr<StageIterator> iterator =
      lowerAccessor_->GetIterator(StageQuery(BoxedRange(ChecksumKey()), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  iterator->MoveFirst();
  if (!iterator->IsValid()) {
    return ::ReadPersistedChecksum(nullptr, *this);
  }
  return RecordOf(iterator->GetValue(), *this);
}

std::string MetaStoreHash::CoveredFirstKey() {
  const BoxedRange range = CoveredRangeQuery().range;
  return std::string(range.GetBegin().GetBoxedTuple().Data(), range.GetBegin().GetBoxedTuple().DataSize());
}

std::string MetaStoreHash::CoveredLastKey() {
  const BoxedRange range = CoveredRangeQuery().range;
  return std::string(range.GetEnd().GetBoxedTuple().Data(), range.GetEnd().GetBoxedTuple().DataSize());
}

std::string MetaStoreHash::RecordKey() {
  const BoxedKey key = ChecksumKey();
  return std::string(key.GetBoxedTuple().Data(), key.GetBoxedTuple().DataSize());
}

// Ends in RecordOf like the member that reads through the iterator, so a check away from the stage
// judges a stored record as Open does.
PersistedChecksum MetaStoreHash::ReadStoredRecord(const std::string* stored, const Logger& logger) {
  if (stored == nullptr) {
    return ::ReadPersistedChecksum(nullptr, logger);
  }
  return RecordOf(ConstBoxedValue::ParseStored(ConstTuple(*stored)), logger);
}

MetaStoreHash::Checksum MetaStoreHash::ChooseStartChecksum() {
  StartupChecksumSource source;
  source.emptyStore = params_.emptyMetadata;
  source.verifyCleanRecord = params_.verifyCleanRecord;
  source.creatorVersion = params_.creator.version;
  // Both are handed over as functions, so ChooseStartupChecksum decides whether the read and the
  // full scan take place.
  source.readRecord = [this] { return ReadPersistedChecksum(); };
  source.calculate = [this] { return CalculateActualChecksum(); };
  source.onCorruption = params_.corruptionHandler;
  return ChooseStartupChecksum(source, *this);
}

// Writes to the updater below directly: this stage's own CommitUpdates would add a dirty record
// after the one put here and so undo a clean flag.
void MetaStoreHash::PersistChecksum(const Checksum& checksum, bool dirty) {
  MetaStoreUpdates set;
  set.AddPut(ChecksumKey(), ChecksumValue(checksum, dirty));
  const std::vector<MetaStoreUpdates*> updates{&set};
  lowerUpdater_->PrepareUpdates(updates);
  lowerUpdater_->CommitUpdates(updates);
  checksum_ = checksum;
  ORVIK_LOG_NOTICE(*this,
                   "Persisted checksum: " << FormatDigest(checksum) << " (" << (dirty ? "dirty" : "clean") << ").");
}
