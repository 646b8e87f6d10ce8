// Finding and removing the stored versions of a user key. A user key should
// have exactly one stored record at any time: writing a new version removes
// the previous one in the same batch. This helper finds that previous
// version, reports keys that have more than one (duplicates), and, where its
// owner asks for repair (the hub's store), removes all but the newest.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/KeyComparator.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

namespace V3 {

class ConsistentKeyStoreBase;
class ConsistentWriteBatchBase;

/// Tells, for user keys asked in ascending order within [first, last], which
/// ones certainly have no stored version (no value and no deletion record),
/// from one walk over the records of that range instead of a search per key.
/// A gap of many unrelated records is crossed with a new search, so a key
/// never costs more than about one search. "Not absent" means only that the
/// key must be looked up. The store must not change while it is used.
class AbsentVersions {
 public:
  AbsentVersions(ConsistentKeyStoreBase* store, const ConstTuple& first, const ConstTuple& last);
  ~AbsentVersions();

  AbsentVersions(const AbsentVersions&) = delete;
  AbsentVersions& operator=(const AbsentVersions&) = delete;

  /// `userKey` must not be below the key of the previous call.
  bool IsAbsent(const ConstTuple& userKey);

 private:
  struct Walk {
    uint8_t kind;
    Tuple end;
    // Null once it has run out.
    std::unique_ptr<KeyStoreIterator> records;
  };

  bool NoRecordIn(Walk& walk, const ConstTuple& userKey);

  ConsistentKeyStoreBase* store_;
  std::shared_ptr<KeyComparator> comparator_;
  Walk walks_[2];
};

/// A plain value member of its owners; it runs inside their calls. The
/// logger is the owner's and must outlive the helper.
class KeyVersionsHelper {
 public:
  /// (previous data key, its value, whether the user key has duplicates):
  /// true to delete that version (with its index entry) in the batch. The
  /// views are valid during the call only.
  using Decide = std::function<bool(const ConstTuple& key, const ConstTuple& value, bool hasDuplicates)>;

  KeyVersionsHelper(const Logger* logger, bool checkDuplicates, std::shared_ptr<KeyComparator> comparator);

  /// Finds the stored version of the user key (value records first, then
  /// deletion records), reports duplicates, and hands the version to decide;
  /// deletes it from the batch when decide says so. Not called when the key
  /// has no stored version. With repair on, all but the last stored version
  /// of the searched kind are deleted first and decide gets the last one.
  void ProcessPreviousVersion(const ConstTuple& userKey, ConsistentKeyStoreBase* store,
                              ConsistentWriteBatchBase* batch, const Decide& decide) const;

  /// With repair on: the data keys put in the batch that lose against
  /// another put data key of the same user key. The newest commit Version
  /// survives, whatever the kinds (a value record orders before a deletion
  /// record in key order, so key order alone would keep an older deletion
  /// over a newer value). The views point into the batch and live while it
  /// does, unchanged. With repair off: empty, without visiting.
  std::vector<ConstTuple> CheckForDuplicates(ConsistentWriteBatchBase* batch) const;

  /// Copies every entry of `from` into `to` except the listed data keys and
  /// their index entries. An index entry with an empty value throws
  /// std::bad_cast (wrapped); `to` keeps what was copied so far.
  void RemoveDuplicates(const std::vector<ConstTuple>& duplicates, ConsistentWriteBatchBase* from,
                        ConsistentWriteBatchBase* to) const;

  /// Every entry of the batch at trace level.
  void LogWriteBatch(ConsistentWriteBatchBase* batch) const;

 private:
  bool Equal(const ConstTuple& a, const ConstTuple& b) const;

  const Logger* logger_;
  bool checkDuplicates_;
  std::shared_ptr<KeyComparator> comparator_;
};

}  // namespace V3
