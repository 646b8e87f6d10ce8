#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"

#include <algorithm>
#include <bitset>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/DigestLanes.h"
#include "Common/Utils/TextUtils.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DbWriteBatch.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

namespace V3 {

namespace {

MemRange View(const Tuple& tuple) { return tuple.GetRange(); }

// Index entries and deletions repeat the same empty or one-byte values over
// and over. A digest XOR-ed in twice cancels out, so such values are only
// counted, and each is digested once at the end when its count is odd. The
// other ranges are digested side by side.
class ShortValueDigests {
 public:
  void XorInto(MemRange range, Digest& accumulator) {
    if (range.Size() > 1) {
      lanes_.Add(range, accumulator);
      return;
    }
    odd_.flip(range.Size() == 0 ? kEmpty : static_cast<uint8_t>(range.Data()[0]));
  }

  void Finish(Digest& accumulator) {
    lanes_.Finish(accumulator);
    for (size_t value = 0; value < kEmpty; ++value) {
      if (odd_[value]) {
        const char byte = static_cast<char>(value);
        XorDigestInto(MemRange(&byte, 1), accumulator);
      }
    }
    if (odd_[kEmpty]) {
      XorDigestInto(MemRange(), accumulator);
    }
  }

 private:
  static constexpr size_t kEmpty = 256;
  std::bitset<kEmpty + 1> odd_;
  DigestLanes lanes_;
};

// The batch's Visit, with the visitor inlined when the previous values are
// the notes of the database batch's entries: the checksum pass runs once per
// entry of every commit.
template <typename Visit>
void ForEachChange(const ConsistentWriteBatchBase& batch, Visit&& visit) {
  const auto* consistent = dynamic_cast<const ConsistentWriteBatch*>(&batch);
  const DbWriteBatch* noted = consistent != nullptr ? consistent->GetNotedBatch() : nullptr;
  if (noted == nullptr) {
    batch.Visit(visit);
    return;
  }
  noted->ForEachNoted([&](KeyStoreOperation operation, MemRange key, MemRange value, const void* note) {
    if (note == nullptr) {
      ORVIK_THROW(InternalErrorException("Write batch holds a key without its previous value"));
    }
    visit(operation, key, operation == KeyStoreOperation::Put ? OptionalValue(value) : OptionalValue(),
          *static_cast<const OptionalValue*>(note));
  });
}

}  // namespace

const CorruptionCallback& DefaultCorruptionCallback() {
  static const CorruptionCallback callback = [](KeyStoreCorruptionError kind, const std::string& message) {
    ORVIK_LOG_FATAL(LoggingSystem::Instance(), "Detected corrupted key store! Reason: " << message);
    ORVIK_THROW(MetadataCorruptedException(message + "(" + ToString(kind) + ")"));
  };
  return callback;
}

ConsistentKeyStoreParams::ConsistentKeyStoreParams(uint8_t checksumKeyPrefix, std::shared_ptr<KeyStore>&& store,
                                                   bool newStore, NodeInfo node, CorruptionCallback onCorruption,
                                                   std::optional<ChecksumProgress> progress)
    : newStore(newStore),
      store(std::move(store)),
      checksumKeyPrefix(checksumKeyPrefix),
      node(std::move(node)),
      onCorruption(std::move(onCorruption)),
      progress(std::move(progress)) {}

// ---- ConsistentKeyStore -------------------------------------------------------

ConsistentKeyStore::ConsistentKeyStore(ConsistentKeyStoreParams&& params)
    : Logger("ConsistentKeyStore"), params_(std::move(params)), comparator_(params_.store->GetComparator()) {
  if (params_.progress.has_value()) {
    // An interval of 0 would divide by zero on the first key.
    params_.progress->interval = std::max<uint64_t>(params_.progress->interval, 1);
  }
  checksumKey_ = ChecksumKeyOf(params_.checksumKeyPrefix);
  const Checksum start = LoadStartupChecksum();
  try {
    WriteChecksumRecord(start, true);
  } catch (const MetadataCorruptedException& e) {
    ReportLowLevelError(e, *this, params_.onCorruption);
  } catch (const DataCorruptedException& e) {
    ReportLowLevelError(e, *this, params_.onCorruption);
  }
}

ConsistentKeyStore::~ConsistentKeyStore() {
  try {
    ORVIK_DEBUG_POINT("ConsistentKeyStore.Destructor");
    WriteChecksumRecord(checksum_, false);
  } catch (const std::exception& e) {
    // The record keeps its dirty flag: the next start recomputes.
    ORVIK_LOG_ERROR(*this, "Failed to persist the clean checksum: " << GetExceptionMessage(e));
  } catch (...) {
    ORVIK_LOG_ERROR(*this, "Failed to persist the clean checksum.");
  }
}

Tuple ConsistentKeyStore::ChecksumKeyOf(uint8_t checksumKeyPrefix) {
  Tuple key;
  key.Append(TupleElement(checksumKeyPrefix)).Append(TupleElement(uint8_t{0}));
  return key;
}

bool ConsistentKeyStore::IsChecksumKey(MemRange key) const {
  return comparator_->Compare(key, View(checksumKey_)) == 0;
}

ConsistentKeyStore::Checksum ConsistentKeyStore::CalculateActualChecksum() {
  ORVIK_LOG_NOTICE(*this, "Calculating checksum...");
  const std::optional<ChecksumProgress>& progress = params_.progress;
  if (progress.has_value() && progress->callback) {
    progress->callback(0);
  }
  const int64_t started = SteadyClockNow();
  Checksum sum{};
  ShortValueDigests digests;
  uint64_t count = 0;
  bool recordMet = false;
  auto iterator = params_.store->GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    const MemRange key = iterator->Key();
    if (!recordMet && IsChecksumKey(key)) {
      recordMet = true;
      continue;
    }
    digests.XorInto(key, sum);
    digests.XorInto(iterator->Value(), sum);
    ++count;
    if (progress.has_value() && progress->callback && count % progress->interval == 0) {
      progress->callback(count);
    }
    ORVIK_DEBUG_POINT("ConsistentKeyStore.CalculateActualChecksum");
  }
  digests.Finish(sum);
  if (progress.has_value() && progress->callback) {
    progress->callback(count);
  }
  stats_.checksummedKeys += count;
  stats_.lastChecksumMs = static_cast<uint64_t>(GetElapsedUs(started)) / 1000;
  stats_.lastCalculated = sum;
  ORVIK_LOG_NOTICE(*this, "Checksum calculated in " << FormatDuration(stats_.lastChecksumMs / 1000.0)
                                                    << ", total keys = " << count);
  return sum;
}

PersistedChecksum ConsistentKeyStore::ReadPersistedChecksum() {
  auto iterator = params_.store->GetIterator(KeyRange(View(checksumKey_), View(checksumKey_)), nullptr);
  if (!iterator->IsValid()) {
    return ::ReadPersistedChecksum(nullptr, *this);
  }
  const ConstTuple value(iterator->Value());
  return ::ReadPersistedChecksum(&value, *this);
}

ConsistentKeyStore::Checksum ConsistentKeyStore::LoadStartupChecksum() {
  StartupChecksumSource source;
  source.emptyStore = params_.newStore;
  source.verifyCleanRecord = params_.verifyCleanRecord;
  source.creatorVersion = params_.node.version;
  source.readRecord = [this] { return ReadPersistedChecksum(); };
  source.calculate = [this] { return CalculateActualChecksum(); };
  source.onCorruption = params_.onCorruption;
  return ChooseStartupChecksum(source, *this);
}

void ConsistentKeyStore::PutChecksumRecord(WriteBatch& batch, const Checksum& checksum, bool dirty) const {
  Tuple value;
  value.Append(TupleElement(MemRange(checksum.data(), checksum.size())));
  value.Append(TupleElement(static_cast<uint8_t>(dirty ? 1 : 0)));
  batch.Put(View(checksumKey_), View(value));
}

void ConsistentKeyStore::WriteChecksumRecord(const Checksum& checksum, bool dirty) {
  auto batch = params_.store->CreateWriteBatch();
  PutChecksumRecord(*batch, checksum, dirty);
  params_.store->CommitWrites(batch);
  checksum_ = checksum;
  ORVIK_LOG_NOTICE(*this,
                   "Persisted checksum: " << FormatDigest(checksum) << " (" << (dirty ? "dirty" : "clean") << ").");
}

void ConsistentKeyStore::Put(MemRange key, MemRange value, OptionalValue previous) {
  auto batch = CreateWriteBatch();
  batch->Put(key, value, previous);
  CommitWrites(batch);
}

MemRange ConsistentKeyStore::Get(MemRange key, MutableBufferBase* buffer) {
  return params_.store->Get(key, buffer, nullptr);
}

void ConsistentKeyStore::Delete(MemRange key, MemRange previous) {
  auto batch = CreateWriteBatch();
  batch->Delete(key, previous);
  CommitWrites(batch);
}

bool ConsistentKeyStore::Exists(MemRange key) { return params_.store->Exists(key, nullptr); }

std::unique_ptr<KeyStoreIterator> ConsistentKeyStore::GetIterator(const KeyRange& range) {
  return params_.store->GetIterator(range, nullptr);
}

std::unique_ptr<KeyStoreReverseIterator> ConsistentKeyStore::GetReverseIterator(const KeyRange& range) {
  return params_.store->GetReverseIterator(range, nullptr);
}

std::shared_ptr<ConsistentWriteBatchBase> ConsistentKeyStore::CreateWriteBatch() {
  return std::make_shared<ConsistentWriteBatch>(params_.store->CreateWriteBatch(), comparator_);
}

void ConsistentKeyStore::CommitWrites(std::shared_ptr<ConsistentWriteBatchBase> batch) {
  Checksum working = checksum_;
  ShortValueDigests digests;
  uint64_t count = 0;
  ForEachChange(*batch, [&](KeyStoreOperation operation, MemRange key, OptionalValue value, OptionalValue previous) {
    ++count;
    if (operation == KeyStoreOperation::Put) {
      digests.XorInto(previous.has_value() ? *previous : key, working);
      digests.XorInto(value.value_or(MemRange()), working);
    } else if (operation == KeyStoreOperation::Delete) {
      digests.XorInto(key, working);
      digests.XorInto(previous.value_or(MemRange()), working);
    }
  });
  digests.Finish(working);
  ORVIK_DEBUG_POINT("ConsistentKeyStore.BeforeCommit");
  const std::shared_ptr<WriteBatch>& underlying = batch->GetUnderlyingBatch();
  // The record travels in the same commit, so the persisted checksum always
  // matches what is committed.
  PutChecksumRecord(*underlying, working, true);
  params_.store->CommitWrites(underlying);
  stats_.committedOperations += count;
  checksum_ = working;
  ORVIK_DEBUG_POINT("ConsistentKeyStore.AfterCommit");
}

void ConsistentKeyStore::Flush() { params_.store->Flush(); }

std::shared_ptr<KeyComparator> ConsistentKeyStore::GetComparator() { return comparator_; }

ConsistentKeyStoreStats ConsistentKeyStore::GetStats() {
  stats_.storeCounters = params_.store->GetCounters();
  return stats_;
}

void ConsistentKeyStore::Backup(const boost::filesystem::path& target) {
  ORVIK_DEBUG_POINT("ConsistentKeyStore.Backup");
  params_.store->Backup(target);
}

void ConsistentKeyStore::Quiesce() { params_.store->Quiesce(); }

uint32_t ConsistentKeyStore::GetMaxKeySize() { return params_.store->GetMaxKeySize(); }

// ---- ConsistentKeyStoreAdapter ------------------------------------------------

ConsistentKeyStoreAdapter::ConsistentKeyStoreAdapter(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

ConsistentKeyStoreAdapter::~ConsistentKeyStoreAdapter() = default;

void ConsistentKeyStoreAdapter::Put(MemRange key, MemRange value, OptionalValue) { store_->Put(key, value); }

MemRange ConsistentKeyStoreAdapter::Get(MemRange key, MutableBufferBase* buffer) {
  return store_->Get(key, buffer, nullptr);
}

void ConsistentKeyStoreAdapter::Delete(MemRange key, MemRange) { store_->Delete(key); }

bool ConsistentKeyStoreAdapter::Exists(MemRange key) { return store_->Exists(key, nullptr); }

std::unique_ptr<KeyStoreIterator> ConsistentKeyStoreAdapter::GetIterator(const KeyRange& range) {
  return store_->GetIterator(range, nullptr);
}

std::unique_ptr<KeyStoreReverseIterator> ConsistentKeyStoreAdapter::GetReverseIterator(const KeyRange& range) {
  return store_->GetReverseIterator(range, nullptr);
}

std::shared_ptr<ConsistentWriteBatchBase> ConsistentKeyStoreAdapter::CreateWriteBatch() {
  return std::make_shared<ConsistentWriteBatchAdapter>(store_->CreateWriteBatch());
}

void ConsistentKeyStoreAdapter::CommitWrites(std::shared_ptr<ConsistentWriteBatchBase> batch) {
  store_->CommitWrites(batch->GetUnderlyingBatch());
}

void ConsistentKeyStoreAdapter::Flush() { store_->Flush(); }

std::shared_ptr<KeyComparator> ConsistentKeyStoreAdapter::GetComparator() { return store_->GetComparator(); }

ConsistentKeyStoreStats ConsistentKeyStoreAdapter::GetStats() {
  ConsistentKeyStoreStats stats;
  stats.storeCounters = store_->GetCounters();
  return stats;
}

void ConsistentKeyStoreAdapter::Backup(const boost::filesystem::path& target) { store_->Backup(target); }

void ConsistentKeyStoreAdapter::Quiesce() { store_->Quiesce(); }

uint32_t ConsistentKeyStoreAdapter::GetMaxKeySize() { return store_->GetMaxKeySize(); }

}  // namespace V3
