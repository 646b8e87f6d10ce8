// Conflict resolution of the metadata store: the provider through which
// strategies read the conflicts of one transaction, and the store's default
// strategy for when no registered strategy answers.
#pragma once

#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyValueUpdate.h"

/// The conflicts of one transaction of theirs against our updates, filled by
/// the party that detects them and handed by reference to the strategies.
/// The getters return copies, so a strategy never keeps references into it.
/// Used by one resolution at a time; strategies on other actors read it only
/// while its owner awaits their answer.
class ConflictResolver : public TransactionConflictsProvider {
 public:
  TransactionConflicts GetConflicts() const override { return conflicts_; }
  /// Every update of ours, or (all false) those whose key is no conflict key:
  /// equal to our key or to their key of some pair. Versions and order kept.
  TransactionUpdates GetOurUpdates(bool all) const override;
  TransactionUpdates GetTheirUpdates(bool all) const override;

  // Each replaces the list, leaving the argument empty.
  void SetConflicts(TransactionConflicts&& conflicts) noexcept;
  void SetTheirUpdates(TransactionUpdates&& updates) noexcept;
  void SetOurUpdates(TransactionUpdates&& updates) noexcept;

 private:
  bool IsConflictKey(const ConstTuple& key) const;
  TransactionUpdates Select(const TransactionUpdates& updates, bool all) const;

  TransactionConflicts conflicts_;
  TransactionUpdates theirUpdates_;
  TransactionUpdates ourUpdates_;
};

/// The default rule: their updates that are part of no conflict, then for
/// each conflict our update when it is a delete, else theirs; every version
/// set to the nil Version. Always one batch, possibly empty. Stateless; its
/// key filter is empty (it is used as the default, not registered).
class DefaultConflictResolver : public Logger, public ResolutionStrategy {
 public:
  explicit DefaultConflictResolver(const std::string& loggerName = "Conflicts.Default");

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  KeyFilter GetKeyFilter() override { return {}; }
};
