// Resolving a conflict between one incoming ("theirs") transaction and the
// local ("ours") transactions it meets: the description that strategies read, and the
// store's built-in rule for when no strategy answers.
#pragma once

#include <vector>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"

namespace V3 {

class ConsistentKeyStoreBase;

/// Complete when constructed. Copyable; a copy shares the caller's conflict
/// list and sync times, which the caller keeps alive and unchanged while a
/// copy is in use.
class ConflictResolver : public Logger, public TransactionConflictsProvider {
 public:
  /// Reads their updates from `theirs` (rewound first) and ours from the
  /// store's index: the updates of every local transaction that a pair
  /// meets, in version order. Throws InternalErrorException "The conflict
  /// affects multiple transactions on their side." when the pairs span more
  /// than one incoming transaction.
  ConflictResolver(ConsistentKeyStoreBase* store, const VersionVector& ourSyncTime,
                   const VersionVector& theirSyncTime, RawKeyStoreIterator& theirs,
                   const TransactionConflicts& conflicts);
  ~ConflictResolver() override;
  ConflictResolver(const ConflictResolver&) = default;

  TransactionConflicts GetConflicts() const override { return *conflicts_; }
  TransactionUpdates GetOurUpdates(bool all) const override;
  TransactionUpdates GetTheirUpdates(bool all) const override;

 private:
  TransactionUpdates NonConflicting(const TransactionUpdates& updates) const;

  ConsistentKeyStoreBase* store_;
  const VersionVector* ourSyncTime_;
  const VersionVector* theirSyncTime_;
  std::vector<Version> ourTransactions_;
  Version theirTransaction_;
  const TransactionConflicts* conflicts_;
  TransactionUpdates theirUpdates_;
  TransactionUpdates ourUpdates_;
};

/// The built-in rule: their non-conflicting updates, then per pair the
/// winner: a delete of ours, else a delete of theirs, else the put with the
/// greater version (node first, then counter; theirs on a tie). Always one
/// transaction, every version nil.
class DefaultConflictResolver : public Logger, public ResolutionStrategy {
 public:
  DefaultConflictResolver();
  ~DefaultConflictResolver() override;

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  KeyFilter GetKeyFilter() override { return {}; }
};

/// "TransactionUpdates(size=<n>\n", each update on its own line indented by
/// four blanks, ")"; " none." for an empty list.
std::string TransactionUpdatesText(const TransactionUpdates& updates);

}  // namespace V3
