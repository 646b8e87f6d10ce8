// One batch of a full synchronisation. When the hub has collected deletion
// records a client never received, the client can no longer learn every
// deletion incrementally: the hub streams every record it holds up to a
// limit, batch by batch, and the client deletes each local record within
// that limit that the hub's stream lacks. The updater walks the local version
// index in step with the hub's records, in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"

namespace V3 {

class ConsistentKeyStoreBase;
class ConsistentWriteBatchBase;

/// Counters of one full synchronisation; the synchroniser owns them.
struct FullSyncStats {
  uint64_t matchingKeys = 0;        ///< local and hub record identical
  uint64_t deletedKeys = 0;         ///< local records deleted
  uint64_t locallyUpdatedKeys = 0;  ///< hub records without a local entry
};

/// "deleted keys: <n>, matching keys (skipped): <n>, locally updated keys
/// (skipped): <n>".
std::ostream& operator<<(std::ostream& stream, const FullSyncStats& stats);

/// (record key, the value it held) per deleted local record.
using KeyValuePairs = std::vector<std::pair<Tuple, Tuple>>;

class FullSyncUpdater : public Logger {
 public:
  struct Params {
    ConsistentKeyStoreBase* store = nullptr;
    FullSyncStats* stats = nullptr;
    int32_t nodeId = 0;  ///< for log lines
    Version progress;    ///< where this batch starts
    VersionVector limit;
  };

  /// Applies one batch of the hub's records (value, deletion and tagged
  /// record keys in index order); returns the progress the next batch starts
  /// from, nil when the local walk has reached its end. Throws
  /// InternalErrorException when a hub record after the limit reaches the
  /// comparison. Deletions commit in batches of about 1000 entries; an
  /// exception leaves the earlier commits in place.
  static Version Apply(const Params& params, RawKeyStoreIterator* theirKeys, const VersionVector& updateTime,
                       KeyValuePairs* deleted);

 private:
  class OurKeys;

  explicit FullSyncUpdater(const Params& params);
  Version HandleUpdates(RawKeyStoreIterator* theirKeys, const VersionVector& updateTime, KeyValuePairs* deleted);
  bool WithinLimit(const Version& version) const;
  template <typename Iterator>
  void SkipKeysAfterLimit(Iterator& iterator, const char* name, bool isIndex);
  template <typename Iterator>
  void SkipKey(Iterator& iterator, const char* name, bool isIndex);
  void DeleteLocalKey(OurKeys& ours, KeyValuePairs* deleted);
  void DeleteKeysWhile(OurKeys& ours, KeyValuePairs* deleted, const std::function<bool(const Version&)>& predicate,
                       bool continueOnFalse);

  ConsistentKeyStoreBase* store_;
  FullSyncStats* stats_;
  int32_t nodeId_;
  Version progress_;
  VersionVector limit_;
};

}  // namespace V3
