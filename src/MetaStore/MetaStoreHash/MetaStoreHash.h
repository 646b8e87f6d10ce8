// The integrity-hash stage: keeps one order-independent checksum over the
// local metadata database in the database itself, so that damage left by an
// unclean stop, or made behind the store's back, is found at the next open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Utils/DigestLanes.h"
#include "Common/Utils/Md5Digest.h"
#include "KeyStore/Common/StartupChecksum.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreHashControl.h"
#include "MetaStore/Interface/MetaStoreStageParams.h"

class MetaStoreUpdate;
class MetaStoreUpdates;

/// The stage "Hash". The checksum is the XOR, over every pair whose boxed
/// key lies from (index 0, `__min__`) to (index 100, `__max__`), of
/// MD5(boxed key tuple) XOR MD5(boxed value tuple); the empty database has
/// the zero checksum. It lives in the record (101, ("checksum")) ->
/// (16-byte blob, u8 dirty flag), which lies outside the range it covers.
///
/// Open reads the record: a clean one is trusted (checked like a dirty one
/// with the option verifyCleanRecord); after an unclean stop, or
/// when the record is missing or malformed, the checksum is recomputed from
/// the data and every finding goes to the corruption handler (the stage
/// never refuses to open on a finding; the handler may throw to refuse).
/// Open then writes the record dirty; every commit carries the updated dirty
/// record in the same commit; Close writes it clean. A commit folds its
/// entries in using their previous values and never reads the database.
///
/// Must sit above a MetaStoreUpdater and a StageAccessor. Reads, Prepare,
/// Flush and Stop pass through unchanged.
///
/// Threading: runs on its store's actor only; no locks, plain counters.
class MetaStoreHash : public MetaStoreStage,
                      public MetaStoreUpdater,
                      public StageAccessor,
                      public MetaStoreHashControl {
 public:
  using Checksum = Digest;

  /// The stage's logger is "Hash" under the parent's.
  MetaStoreHash(const Logger& parent, MetaStoreHashParams&& params);
  ~MetaStoreHash() override;

  /// Connects the stages below, then finds the nearest updater and accessor
  /// below (null when there is none).
  void ConnectStages() override;
  /// Opens the stages below, chooses the start checksum (reporting what it
  /// finds) and writes the record dirty. Exceptions of the lower Open and
  /// other than MetadataCorruptedException / DataCorruptedException of the
  /// check pass to the caller and leave the stage not open.
  void Open() override;
  /// Writes the record clean when open, then closes the stages below.
  void Close() override;

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  /// Folds each set into a copy of the checksum and adds the dirty record
  /// holding that copy to the set, then commits below. The checksum and the
  /// statistics change only when the commit below returns.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  std::optional<BoxedValue> FindValue(const ConstBoxedKey& key) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  IntegrityCheckData GetIntegrityCheckData() override { return stats_; }

  /// The checksum as of the last commit (or open).
  const Checksum& GetChecksum() const noexcept { return checksum_; }
  /// Scans the covered range below and returns its checksum, counting it in
  /// the statistics; the current checksum is left alone. A failure to read
  /// or digest an entry throws MetadataCorruptedException.
  Checksum CalculateActualChecksum();

  /// What each key of a commit holds as its sets land one after the other
  /// (none: not stored), by the key's stored bytes.
  using Landed = std::map<std::string, std::optional<BoxedValue>>;
  /// Folds every entry of the set into the checksum; returns their number.
  /// A put over a stored value swaps the value digests, a put of a new key
  /// adds the pair, a delete removes the key with its stored value; a delete
  /// of a key not stored changes nothing. What a key holds is read from the
  /// store below, or from `landed` where an earlier set of the commit
  /// changed it, not taken from the value its set was prepared with: a set
  /// prepared before a wait (a fetch, another commit) may carry a value
  /// replaced since, and one key may come twice in one commit.
  uint64_t ProcessUpdates(const MetaStoreUpdates& updates, Landed& landed, Checksum& checksum);

  /// What a check of the data away from the stage reads, as the store below
  /// holds it: the first and the last key of the range the checksum covers,
  /// and the record's key. The checksum is that of the raw entries between
  /// them (MD5 of the stored key XOR MD5 of the stored value, all XORed).
  static std::string CoveredFirstKey();
  static std::string CoveredLastKey();
  static std::string RecordKey();
  /// The record as the open reads it, from the value stored under RecordKey
  /// (null: none stored); logs what it finds on `logger`.
  static PersistedChecksum ReadStoredRecord(const std::string* stored, const Logger& logger);

 private:
  PersistedChecksum ReadPersistedChecksum();
  Checksum ChooseStartChecksum();
  void PersistChecksum(const Checksum& checksum, bool dirty);
  void ReportProgress(uint64_t count) const;
  // Hands the ranges one entry adds to or takes from `checksum` to lanes_,
  // which ProcessUpdates finishes into it.
  void FoldUpdate(const MetaStoreUpdate& update, const std::optional<BoxedValue>& stored, Checksum& checksum);

  MetaStoreHashParams params_;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  StageAccessor* lowerAccessor_ = nullptr;
  Checksum checksum_{};
  // A commit's digests, taken side by side: each of its entries folds two or
  // three small tuples. Used only within ProcessUpdates.
  DigestLanes lanes_;
  bool open_ = false;
  IntegrityCheckData stats_;
};
