/*
 * Keeps running I/O totals in memory per type and optional sub-type, and persists them as records
 * in a key-value store. Loading seeds a total from its stored record, the add methods raise it and
 * mark it changed, and a flush writes the changed totals back. GetIOStats takes another path: it
 * scans the stored records and sums them into a flat array of counters, so additions that have not
 * been flushed do not show there, while Total reads the memory side.
 */
#include "BlockStore/Common/IOStatsUpdater.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"

namespace BlockStore {

namespace {

constexpr uint8_t kTransferAmount = 0;
constexpr uint8_t kTransferCount = 1;
constexpr uint8_t kPlainTypes[] = {0, 1, 4, 5, 6};

// Unknown stands for the version of the current kelsum context; a named version is used as it is.
KelsumVersion Resolve(KelsumVersion version) {
  return version == KelsumVersion::Unknown ? GetKelsumContext().GetKelsumVersion() : version;
}

// Start and end are the same key, which narrows the iterator to that one record.
KeyRangeQuery SingleKey(const Tuple& key) {
  return KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId);
}

}  // namespace

// Maps a type to its slot: plain types take 0 to 4 in array order, so type 4 lands in slot 2, the
// A types start at 5 and the B types at 11. A type in none of the arrays gets nullopt.
std::optional<size_t> IOStats::Position(uint8_t type) {
  for (size_t i = 0; i < std::size(kPlainTypes); ++i) {
    if (kPlainTypes[i] == type) {
      return i;
    }
  }
  for (size_t i = 0; i < kRequestTypesA.size(); ++i) {
    if (kRequestTypesA[i] == type) {
      return 5 + i;
    }
  }
  for (size_t i = 0; i < kRequestTypesB.size(); ++i) {
    if (kRequestTypesB[i] == type) {
      return 11 + i;
    }
  }
  return std::nullopt;
}

// Sub-type totals have slots of their own from 17 on, so the first B type counts in slot 11
// without a sub-type and in slot 17 with one.
std::optional<size_t> IOStats::SubTypePosition(uint8_t type) {
  for (size_t i = 0; i < kRequestTypesB.size(); ++i) {
    if (kRequestTypesB[i] == type) {
      return 17 + i;
    }
  }
  return std::nullopt;
}

// Both helpers are created from version_, the resolved value, so version_ must be declared ahead
// of them in the class.
IOStatsUpdater::IOStatsUpdater(NodeId nodeId, TupleKeyStore* store, KelsumVersion version)
    : nodeId_(nodeId),
      store_(store),
      version_(Resolve(version)),
      basicTypes_(BasicTypesKvHelper::Create(version_)),
      stats_(StatsKvHelperBase::Create(version_)) {}

IOStatsUpdater::~IOStatsUpdater() = default;

Tuple IOStatsUpdater::RecordKey(const IOStatsKey& key) const {
  return stats_->CreateIOStatsKey(nodeId_, key.type, key.subType);
}

void IOStatsUpdater::Load(uint8_t type, std::optional<uint8_t> subType) {
  const IOStatsKey key{type, subType};
  Entry entry;
  entry.recordKey = RecordKey(key);
  const auto found = store_->GetIterator(SingleKey(entry.recordKey));
  // A total with no stored record starts at 0.
  entry.total = found->IsValid() ? basicTypes_->DecodeUInt64(found->GetValue()) : 0;
  // Replaces the whole entry, including additions not yet flushed, so a key has to be loaded
  // before anything is added to it.
  totals_[key] = std::move(entry);
}

void IOStatsUpdater::LoadAll() {
  for (const uint8_t type : kPlainTypes) {
    Load(type, std::nullopt);
  }
  for (const uint8_t type : kRequestTypesA) {
    Load(type, std::nullopt);
  }
  for (const uint8_t type : kRequestTypesB) {
    Load(type, std::nullopt);
  }
  // Below V9 the sub-type totals are not read; their entries first appear when something is added.
  if (version_ >= KelsumVersion::V9) {
    for (const uint8_t type : kRequestTypesB) {
      Load(type, uint8_t{0});
    }
  }
}

void IOStatsUpdater::AddStat(const IOStatsKey& key, uint64_t delta) {
  Entry& entry = totals_[key];
  entry.total += delta;
  entry.state = EntryState::Changed;
}

// The first value gates the pair: with value1 at 0, value2 is dropped too. AddTransfer(0, 4096)
// records nothing, while AddTransfer(1, 0) raises just the count.
void IOStatsUpdater::AddStatPair(const IOStatsKey& key1, uint64_t value1, const IOStatsKey& key2, uint64_t value2) {
  if (value1 == 0) {
    return;
  }
  AddStat(key1, value1);
  if (value2 != 0) {
    AddStat(key2, value2);
  }
}

void IOStatsUpdater::AddTransfer(uint64_t count, uint64_t amount) {
  AddStatPair({kTransferCount, std::nullopt}, count, {kTransferAmount, std::nullopt}, amount);
}

void IOStatsUpdater::AddRequestCounters(const IORequestTypes& types, std::optional<uint8_t> subType,
                                        const IORequestCounters& counters) {
  AddStatPair({types[0], subType}, counters.count1, {types[1], subType}, counters.amount1);
  AddStatPair({types[2], subType}, counters.count2, {types[3], subType}, counters.amount2);
  // These two counters stand alone, each added whenever it is nonzero, whatever the pairs above
  // hold.
  if (counters.counter6 != 0) {
    AddStat({types[5], subType}, counters.counter6);
  }
  if (counters.counter5 != 0) {
    AddStat({types[4], subType}, counters.counter5);
  }
}

void IOStatsUpdater::AddRequestCountersA(const IORequestCounters& counters) {
  AddRequestCounters(kRequestTypesA, std::nullopt, counters);
}

void IOStatsUpdater::AddRequestCountersB(const IORequestCounters& counters) {
  AddRequestCounters(kRequestTypesB, std::nullopt, counters);
}

void IOStatsUpdater::AddRequestCountersBSub0(const IORequestCounters& counters) {
  AddRequestCounters(kRequestTypesB, uint8_t{0}, counters);
}

void IOStatsUpdater::Flush() {
  for (auto& [key, entry] : totals_) {
    if (entry.state != EntryState::Changed) {
      continue;
    }
    // A total recorded without a load (the sub-type totals of kelsums that
    // keep none) gets its key here.
    if (entry.recordKey.DataSize() == 0) {
      entry.recordKey = RecordKey(key);
    }
    // Set before the total is read for encoding, so that a later addition leaves a visible mark.
    entry.state = EntryState::Writing;
    try {
      auto batch = store_->CreateWriteBatch();
      // The record receives the full total, not the increment, so writing it again after a failure
      // counts nothing twice.
      batch->Put(entry.recordKey, basicTypes_->EncodeUInt64(entry.total));
      store_->Commit(batch);
    } catch (...) {
      // The failed entry stays due for the next flush. Entries committed earlier in the loop
      // remain clean, and those not reached keep their state.
      entry.state = EntryState::Changed;
      throw;
    }
    // An addition during the write set the entry changed again; the next
    // flush writes it.
    if (entry.state == EntryState::Writing) {
      entry.state = EntryState::Clean;
    }
  }
}

IOStats IOStatsUpdater::GetIOStats() const {
  IOStats stats;
  Tuple first;
  first.Append(TupleElement(uint8_t{4})).Append(TupleElement(uint8_t{1}));
  // The bounds span the keys that begin with 4, 1 and do not use nodeId_; records sharing a type
  // and sub-type are added up in one counter.
  const Tuple last(first, TupleElement::Max());
  for (auto record =
           store_->GetIterator(KeyRangeQuery(TupleRange(first.GetRange(), last.GetRange()), kNoSnapshotId));
       record->IsValid(); record->MoveNext()) {
    const uint8_t type = stats_->GetIOStatsKind(record->GetKey());
    const std::optional<unsigned char> subType = stats_->GetIOStatsSubKind(record->GetKey());
    const uint64_t value = basicTypes_->DecodeUInt64(record->GetValue());
    if (subType.has_value()) {
      AggregateSubStat(type, *subType, value, &stats);
    } else {
      AggregateStat(type, value, &stats);
    }
  }
  return stats;
}

// A record whose type has no slot is skipped.
void IOStatsUpdater::AggregateStat(uint8_t type, uint64_t value, IOStats* stats) {
  if (const std::optional<size_t> position = IOStats::Position(type)) {
    stats->counters[*position] += value;
  }
}

void IOStatsUpdater::AggregateSubStat(uint8_t type, uint8_t subType, uint64_t value, IOStats* stats) {
  // Checked before the type is looked up, so a single record with a nonzero sub-type ends the
  // whole GetIOStats call with the exception.
  if (subType != 0) {
    ORVIK_THROW(NotImplementedException());
  }
  if (const std::optional<size_t> position = IOStats::SubTypePosition(type)) {
    stats->counters[*position] += value;
  }
}

// Includes additions not yet flushed. The lookup uses find, so asking for an unknown key yields 0
// without creating an entry.
uint64_t IOStatsUpdater::Total(const IOStatsKey& key) const {
  const auto found = totals_.find(key);
  return found == totals_.end() ? 0 : found->second.total;
}

}  // namespace BlockStore
