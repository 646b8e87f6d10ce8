// The checksum-guarded local metadata store. It stands on one byte-level key
// store and keeps the XOR of the MD5 digests of every key and value of it in
// a record of its own, together with a dirty flag that is set while a store
// object is alive. The next start takes the persisted checksum after a clean
// close (or checks it against the data, when asked to) and recomputes it
// after any other end, so that a database damaged by a crash or changed
// behind the store's back is reported through a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/Md5Digest.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/Common/StartupChecksum.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

namespace boost::filesystem {
class path;
}

namespace V3 {

/// Statistics of a consistent store; `storeCounters` are the underlying
/// store's, refreshed by every GetStats.
struct ConsistentKeyStoreStats {
  uint64_t checksummedKeys = 0;      ///< keys counted by all full calculations
  uint64_t lastChecksumMs = 0;       ///< duration of the last full calculation
  uint64_t committedOperations = 0;  ///< batch entries visited by all commits
  KeyStoreStats storeCounters;
  Digest lastCalculated{};  ///< result of the last full calculation
};

/// The operations of the local metadata store. Keys and values are byte
/// ranges; no operation takes a snapshot. Writes state each key's value
/// before the write (see ConsistentWriteBatchBase). Not synchronised: every
/// call of one object comes from one caller at a time.
class ConsistentKeyStoreBase {
 public:
  virtual ~ConsistentKeyStoreBase() = default;

  /// A batch of one put, committed at once.
  virtual void Put(MemRange key, MemRange value, OptionalValue previous) = 0;
  /// The value of the key inside buffer; a missing key throws
  /// std::out_of_range (the underlying store's error).
  virtual MemRange Get(MemRange key, MutableBufferBase* buffer) = 0;
  /// A batch of one delete, committed at once.
  virtual void Delete(MemRange key, MemRange previous) = 0;
  virtual bool Exists(MemRange key) = 0;
  virtual std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range) = 0;
  virtual std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range) = 0;
  virtual std::shared_ptr<ConsistentWriteBatchBase> CreateWriteBatch() = 0;
  /// Applies the batch atomically. The batch must come from this store's
  /// CreateWriteBatch and is committed once.
  virtual void CommitWrites(std::shared_ptr<ConsistentWriteBatchBase> batch) = 0;
  virtual void Flush() = 0;
  virtual std::shared_ptr<KeyComparator> GetComparator() = 0;
  virtual ConsistentKeyStoreStats GetStats() = 0;
  virtual void Backup(const boost::filesystem::path& target) = 0;
  virtual void Quiesce() = 0;
  /// The underlying store's longest key (KeyStore::GetMaxKeySize).
  virtual uint32_t GetMaxKeySize() = 0;
};

/// Called for every corruption found at start-up with its kind and message.
/// It may throw to refuse the store: the exception leaves the constructor.
using CorruptionCallback = CorruptionHandler;

/// Progress of a full checksum calculation: called with 0, every `interval`
/// keys, and with the final count.
struct ChecksumProgress {
  std::function<void(uint64_t)> callback;
  uint64_t interval = 1;  ///< at least 1
};

/// The default corruption callback: logs "Detected corrupted key store!
/// Reason: " and the message at fatal level on the root logger, then throws
/// MetadataCorruptedException "<message>(<kind name>)".
const CorruptionCallback& DefaultCorruptionCallback();

struct ConsistentKeyStoreParams {
  ConsistentKeyStoreParams(uint8_t checksumKeyPrefix, std::shared_ptr<KeyStore>&& store, bool newStore,
                           NodeInfo node, CorruptionCallback onCorruption = DefaultCorruptionCallback(),
                           std::optional<ChecksumProgress> progress = std::nullopt);

  /// The underlying store was created empty by the open before; no check.
  bool newStore;
  /// Opened before construction.
  std::shared_ptr<KeyStore> store;
  /// First element of the checksum record's key (checksumKeyPrefix, 0).
  uint8_t checksumKeyPrefix;
  /// Only its recorded software version is read.
  NodeInfo node;
  CorruptionCallback onCorruption;
  std::optional<ChecksumProgress> progress;
  /// A record of a clean close is checked against the data too, instead of
  /// trusted: the file can still change on disk before the next open.
  bool verifyCleanRecord = false;
};

/// Keeps the checksum of the whole underlying store in the record
/// (checksumKeyPrefix, 0) -> (16-byte blob checksum, u8 dirty flag), tuple
/// encoded. The flag is 1 from the end of construction until destruction and
/// 0 after a clean destruction. The record is visible to readers like any key
/// and never takes part in the checksum.
///
/// The constructor runs the start-up check (see the .cpp) and reports what it
/// finds through `onCorruption`; whatever the callback throws leaves the
/// constructor. Every commit folds the batch's entries into the checksum and
/// writes the record in the same underlying commit; a commit that throws
/// changes neither the checksum nor the statistics.
///
/// Threads: none of its own and no locks; one caller at a time.
class ConsistentKeyStore : public ConsistentKeyStoreBase, public Logger {
 public:
  using Checksum = Digest;

  explicit ConsistentKeyStore(ConsistentKeyStoreParams&& params);
  /// Writes the record with flag 0; a failure is logged and leaves flag 1.
  ~ConsistentKeyStore() override;

  ConsistentKeyStore(const ConsistentKeyStore&) = delete;
  ConsistentKeyStore& operator=(const ConsistentKeyStore&) = delete;

  void Put(MemRange key, MemRange value, OptionalValue previous) override;
  MemRange Get(MemRange key, MutableBufferBase* buffer) override;
  void Delete(MemRange key, MemRange previous) override;
  bool Exists(MemRange key) override;
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range) override;
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range) override;
  std::shared_ptr<ConsistentWriteBatchBase> CreateWriteBatch() override;
  void CommitWrites(std::shared_ptr<ConsistentWriteBatchBase> batch) override;
  void Flush() override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  ConsistentKeyStoreStats GetStats() override;
  void Backup(const boost::filesystem::path& target) override;
  void Quiesce() override;
  uint32_t GetMaxKeySize() override;

  /// Scans the whole underlying store and returns its checksum; the current
  /// checksum is left alone.
  Checksum CalculateActualChecksum();
  /// The checksum as of the last commit.
  const Checksum& GetChecksum() const { return checksum_; }
  /// The record's key (checksumKeyPrefix, 0).
  const Tuple& GetChecksumKey() const { return checksumKey_; }
  /// The record's key of a store with that prefix.
  static Tuple ChecksumKeyOf(uint8_t checksumKeyPrefix);

 private:
  PersistedChecksum ReadPersistedChecksum();
  Checksum LoadStartupChecksum();
  void WriteChecksumRecord(const Checksum& checksum, bool dirty);
  void PutChecksumRecord(WriteBatch& batch, const Checksum& checksum, bool dirty) const;
  bool IsChecksumKey(MemRange key) const;

  // Set in the constructor, then read-only.
  ConsistentKeyStoreParams params_;
  std::shared_ptr<KeyComparator> comparator_;
  Tuple checksumKey_;
  Tuple fullRangeFirst_;
  Tuple fullRangeLast_;

  // Changed by commits and full calculations of the one caller.
  ConsistentKeyStoreStats stats_;
  Checksum checksum_{};
};

/// The pass-through used when the integrity check is switched off: no
/// checksum and no record, previous values ignored.
class ConsistentKeyStoreAdapter : public ConsistentKeyStoreBase {
 public:
  explicit ConsistentKeyStoreAdapter(std::shared_ptr<KeyStore> store);
  ~ConsistentKeyStoreAdapter() override;

  void Put(MemRange key, MemRange value, OptionalValue previous) override;
  MemRange Get(MemRange key, MutableBufferBase* buffer) override;
  void Delete(MemRange key, MemRange previous) override;
  bool Exists(MemRange key) override;
  std::unique_ptr<KeyStoreIterator> GetIterator(const KeyRange& range) override;
  std::unique_ptr<KeyStoreReverseIterator> GetReverseIterator(const KeyRange& range) override;
  std::shared_ptr<ConsistentWriteBatchBase> CreateWriteBatch() override;
  void CommitWrites(std::shared_ptr<ConsistentWriteBatchBase> batch) override;
  void Flush() override;
  std::shared_ptr<KeyComparator> GetComparator() override;
  /// Zero counters and checksum; the underlying store's counters.
  ConsistentKeyStoreStats GetStats() override;
  void Backup(const boost::filesystem::path& target) override;
  void Quiesce() override;
  uint32_t GetMaxKeySize() override;

 private:
  std::shared_ptr<KeyStore> store_;
};

}  // namespace V3
