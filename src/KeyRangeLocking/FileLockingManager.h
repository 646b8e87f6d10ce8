// The lock manager of the older kelsum format's file-locking client: every
// lock held is also a record in the metadata store, where the other clients
// see it and fold it into their own managers.
//
// Interval keys (FileLockKeys): a byte range [1, file, first]..[1, file,
// last], a whole file [2, file] for both ends. Records, all with the empty
// tuple as value:
//   range        [u8 10, (u32 node, u64 lockId), V file, u64 first, u64 last, u8 type]
//   whole file   [u8 11, (u32 node, u64 lockId), V file, u8 type]
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common/FileId/FileId.h"
#include "KeyRangeLocking/LockingManager.h"

class ActorRefBase;

namespace FileLockRecords {

inline constexpr uint8_t kRangeRecordKind = 10;
inline constexpr uint8_t kWholeFileRecordKind = 11;

/// The record of an interval held at `type`: a range record when its start
/// key is a byte position, a whole-file record otherwise.
std::pair<Tuple, Tuple> MakeFileLockRecord(const KeyRangeLocking::LockedInterval& interval,
                                           KeyRangeLocking::LockType type);

struct ParsedFileLock {
  /// lockTime 0.
  KeyRangeLocking::LockedInterval interval;
  /// As stored; not checked against the lock types.
  KeyRangeLocking::LockType type = KeyRangeLocking::LockType::Nil;
};
/// Reads a record key back: kind 11 is a whole-file record, any other kind
/// is read as a range record. A key that is no tuple, or lacks an element or
/// has one of another type, throws DataCorruptedException.
ParsedFileLock ParseFileLockRecord(const ConstTuple& key);

/// Every record of a kind, and every record of a kind that a node's owners
/// hold (any lockId).
MutableBufferPair AllRecordsRange(uint8_t kind);
MutableBufferPair NodeRecordsRange(uint8_t kind, NodeId node);

}  // namespace FileLockRecords

/// Persists through the key-store actor `keyStore` (the metadata store):
/// each bag writes and deletes its records through its own awaiting store
/// over that actor, so every call that reaches the store must run inside a
/// resumable actor (else InternalErrorException "Async/Await call outside
/// the context of a resumable actor.") and suspends it until the store
/// answers; other calls of that actor may run meanwhile. Errors of the store
/// pass on unchanged, with memory left as the store is (LockingManager).
///
/// Intervals added by a remote change or by a rebuild are held in memory
/// only: their records exist already.
///
/// Used by the older-format file-locking client's actor only; takes no
/// locks.
class FileLockingManager : public KeyRangeLocking::LockingManager<KeyRangeLocking::LockedInterval> {
 public:
  using LockType = KeyRangeLocking::LockType;
  using LockedInterval = KeyRangeLocking::LockedInterval;
  using LockOwner = KeyRangeLocking::LockOwner;

  /// The priority of the calls to the key-store actor.
  static constexpr int8_t kStorePriority = 0;

  /// Five empty bags persisted through `keyStore`; nothing is read.
  explicit FileLockingManager(std::shared_ptr<ActorRefBase> keyStore);
  ~FileLockingManager() override;

  /// A bag of `type` persisted through its own awaiting store over
  /// `keyStore`, holding `intervals` (not written again).
  static Bag CreateLockedIntervalsBag(std::shared_ptr<ActorRefBase> keyStore, LockType type,
                                      std::vector<LockedInterval>&& intervals);

  /// As LockingManager::Lock without exclusion (the owner's own locks count
  /// too), except that an owner holding ProtectedWrite on an overlapping
  /// range may always add ProtectedRead. A granted lock's record is written
  /// before this returns; a refusal is false.
  bool Lock(const LockedInterval& interval, LockType type);

  /// Every owner of a lock on the file, ascending, each once.
  std::vector<LockOwner> GetLockOwners(const FileId& file) const;

  using LockingManager::Unlock;
  /// Releases the node's intervals with their records, then deletes every
  /// record of the node's owners the store still holds (records this
  /// manager never knew), logging each at notice level.
  void Unlock(NodeId node);

  /// Folds in a record another client put (`put` 1) or deleted (any other
  /// value), without writing anything. A delete of an interval not held is
  /// ignored. A type outside ConcurrentRead..Exclusive throws
  /// std::out_of_range; a damaged key DataCorruptedException.
  void ApplyRemoteUpdate(const ConstTuple& recordKey, uint8_t put);

  /// Replaces the five bags with the records in the store (range records,
  /// then whole-file records, in key order). Everything is read and checked
  /// before anything changes; a type outside ConcurrentRead..Exclusive
  /// throws std::out_of_range.
  void RebuildFromKeyStore();

 private:
  std::shared_ptr<ActorRefBase> keyStore_;
};
