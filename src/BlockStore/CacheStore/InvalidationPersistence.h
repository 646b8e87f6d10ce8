// Whole-file invalidations of the data cache are carried out later, by the
// engine's invalidator. So that one accepted before a crash or a stop is not
// forgotten, each pending invalidation is kept in the page index: one record
// by file (a newer invalidation of the same file replaces the older) and one
// by id, a modification time of the page index, so that the queue is walked
// oldest first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/ModTimeProvider.h"
#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// One pending invalidation: the file and its place in the queue.
struct PersistedInvalidation {
  FileId fileId;
  /// The modification time it was persisted at; ids only ever grow.
  uint64_t id = 0;

  bool operator==(const PersistedInvalidation& other) const { return fileId == other.fileId && id == other.id; }
};

/// What the engine calls. Owner actor only.
class InvalidationPersistenceBase {
 public:
  virtual ~InvalidationPersistenceBase() = default;

  /// Throws InvalidStateException "Inconsistency in persisted invalidations"
  /// unless the by-file and by-id records pair one to one; a by-id record
  /// missing for a by-file record fails with the key store's missing-key
  /// error. Repairs nothing.
  virtual void PerformConsistencyCheck() = 0;
  /// Counts the stored invalidations; new ids follow the largest stored one.
  virtual void Open() = 0;
  virtual void Close() = 0;
  /// Queues the file with a new id, replacing its earlier invalidation.
  virtual PersistedInvalidation Persist(const FileId& fileId) = 0;
  /// Removes the invalidation only while it is still the file's current one.
  virtual void Remove(const PersistedInvalidation& invalidation) = 0;
  /// The invalidation with the smallest id at or above `fromId`.
  virtual std::optional<PersistedInvalidation> GetNext(uint64_t fromId) = 0;
  virtual std::optional<PersistedInvalidation> Find(const FileId& fileId) = 0;
  virtual uint64_t GetCount() const = 0;
  /// The smallest pending id; all ones when nothing is pending.
  virtual uint64_t GetFirstTime() = 0;
};

/// Writes through the cache's transaction key store, so that Persist and
/// Remove take effect only when the caller's cache transaction commits. The
/// count follows the transaction too: a rolled-back Persist must not leave a
/// count above the records, or the invalidator would keep asking for runs
/// that find nothing.
class InvalidationPersistence : public InvalidationPersistenceBase {
 public:
  /// `modTimes` (the page index, not owned) must outlive this object; the
  /// count is registered with the context until destruction.
  InvalidationPersistence(std::shared_ptr<KeyStore> keyStore, ModTimeProviderBase* modTimes,
                          std::shared_ptr<CacheTransactionContext> context);
  ~InvalidationPersistence() override;

  InvalidationPersistence(const InvalidationPersistence&) = delete;
  InvalidationPersistence& operator=(const InvalidationPersistence&) = delete;

  void PerformConsistencyCheck() override;
  void Open() override;
  void Close() override {}
  PersistedInvalidation Persist(const FileId& fileId) override;
  void Remove(const PersistedInvalidation& invalidation) override;
  /// A damaged record on the way is logged and passed over, so that one
  /// record cannot hold up the whole queue; when its id is readable and the
  /// file's record names that id, that invalidation is the answer.
  std::optional<PersistedInvalidation> GetNext(uint64_t fromId) override;
  std::optional<PersistedInvalidation> Find(const FileId& fileId) override;
  uint64_t GetCount() const override { return count_.value; }
  uint64_t GetFirstTime() override;

 private:
  // The file whose record holds the id.
  std::optional<PersistedInvalidation> FindById(uint64_t id);

  Logger logger_{"DataCache"};
  std::shared_ptr<KeyStore> keyStore_;
  ModTimeProviderBase* modTimes_;
  std::shared_ptr<CacheTransactionContext> context_;
  TransactionalCounter<unsigned long> count_;
  // The page index's times start again from the steady clock after a
  // reboot, which may be below the ids stored before it; a new invalidation
  // must still queue behind those.
  uint64_t lastId_ = 0;
};

/// The number of by-file records: the stored invalidations.
uint64_t CountPersistedInvalidations(KeyStore& keyStore);

}  // namespace BlockStore
