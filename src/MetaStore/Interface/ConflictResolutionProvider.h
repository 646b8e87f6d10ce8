// How the version stage reaches a conflict-resolution strategy: strategies
// are actors, and only the actor that owns the store can call one and await
// its answer.
#pragma once

#include <vector>

#include "Actors/Fwd.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyValueUpdate.h"

class ConflictResolutionProvider {
 public:
  virtual ~ConflictResolutionProvider() = default;
  /// Calls the strategy's ResolveConflict with `conflicts` and returns its
  /// answer; the caller's turn is suspended until it arrives. `conflicts`
  /// stays valid for the whole call. Errors of the strategy, or its being
  /// unreachable, reach the caller.
  virtual std::vector<TransactionUpdates> CallStrategy(const TransactionConflictsProvider& conflicts,
                                                       const ActorRef& strategy) = 0;
};
