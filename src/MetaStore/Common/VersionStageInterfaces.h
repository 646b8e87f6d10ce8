// The stage interfaces of the value-version stage that other stages and the
// store look up in the chain: notification records of a commit, conflict
// resolution between two transactions, and the stage's counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/MetaStoreUpdates.h"

/// The records that observers of a commit are told about.
class MetaStoreNotificationProvider {
 public:
  using UpdateFilter = std::function<bool(const MetaStoreUpdate&)>;

  virtual ~MetaStoreNotificationProvider() = default;
  /// One record per versioned entry of `updates` that the filter (when
  /// given) accepts; a deletion record is reported as a delete. Previous
  /// values only when `withPrevious`.
  virtual std::vector<std::shared_ptr<MetaStoreUpdate>> CollectNotifications(
      const MetaStoreUpdates& updates, bool withPrevious, const std::optional<UpdateFilter>& filter) = 0;
};

/// One conflicting key: our entry and theirs.
struct ConflictedKeyPair {
  BoxedKeyValue ours;
  BoxedKeyValue theirs;
  Version ourTime{};  // the local transaction that wrote our entry
};

/// What to do with a conflict that no registered strategy settles: every
/// value but kReject lets the default rule settle it.
using ConflictResolutionPolicy = uint32_t;
inline constexpr ConflictResolutionPolicy kConflictPolicyReject = 1;

class MetaStoreConflictResolver {
 public:
  virtual ~MetaStoreConflictResolver() = default;
  /// Appends the update sets that settle the real conflicts among `pairs`
  /// to `resolution` and returns true; false (nothing appended) when no pair
  /// is a real conflict. Equal puts are none; a delete meeting a delete is
  /// shown to the strategies that take its key, and when none settles the
  /// conflicts it is none either: the deletion applies. Under kConflictPolicyReject an unsettled conflict
  /// throws ConflictExtendedException carrying our transaction.
  virtual bool Resolve(std::vector<ConflictedKeyPair>&& pairs, std::vector<BoxedKeyValue>&& ourTransaction,
                       std::vector<BoxedKeyValue>&& theirTransaction, ConflictResolutionPolicy policy,
                       std::vector<MetaStoreUpdates>* resolution) = 0;
};

/// The application-key counts of the server's version stage, by kind.
struct MetaStoreVersionCounters {
  uint64_t liveKeys = 0;
  uint64_t deletedKeys = 0;
  uint64_t nonProductiveDeletes = 0;
};

class MetaStoreVersionPerformance {
 public:
  virtual ~MetaStoreVersionPerformance() = default;
  virtual MetaStoreVersionCounters GetPerformance() const = 0;
};
