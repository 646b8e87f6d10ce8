// Conflict resolution between a local and an incoming transaction of a
// metadata store: the view of one conflict that strategies read, the
// strategy interface, and the registration of strategies with a store.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/KeyValueUpdate.h"

/// One conflict as a strategy reads it.
class TransactionConflictsProvider {
 public:
  virtual ~TransactionConflictsProvider() = default;
  /// The (ours, theirs) pairs.
  virtual TransactionConflicts GetConflicts() const = 0;
  /// All updates of a side, or (all false) those whose key is in no pair.
  virtual TransactionUpdates GetOurUpdates(bool all) const = 0;
  virtual TransactionUpdates GetTheirUpdates(bool all) const = 0;
};

/// A conflict resolution strategy.
class ResolutionStrategy {
 public:
  using KeyFilter = std::function<bool(const ConstTuple&)>;

  virtual ~ResolutionStrategy() = default;
  /// The transactions that replace the conflicting ones; empty: no answer.
  virtual std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const = 0;
  /// Which keys the strategy resolves; may be empty.
  virtual KeyFilter GetKeyFilter() = 0;
};

/// Served by stores that resolve conflicts with registered strategies.
class ConflictResolvable {
 public:
  using KeyFilter = std::function<bool(const ConstTuple&)>;

  virtual ~ConflictResolvable() = default;
  /// Returns the registration's id.
  virtual uint32_t RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) = 0;
  virtual void DeregisterResolutionStrategy(uint32_t id) = 0;
};
