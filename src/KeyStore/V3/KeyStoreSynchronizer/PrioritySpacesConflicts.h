// The conflict rule of the priority key spaces: the records of those spaces
// are fetched whole before anything else, and a local change there must not
// undo a deletion that happened elsewhere. For each conflicting key a
// deletion from the incoming side wins, otherwise the local side; the
// incoming side's other updates are kept.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/ConflictResolution.h"

namespace V3 {

/// Stateless between calls; called on its owner's actor.
class PrioritySpacesConflicts : public Logger, public ResolutionStrategy {
 public:
  explicit PrioritySpacesConflicts(std::vector<uint8_t> prioritySpaces);

  /// Whether `key` lies in the key space by tuple order, between
  /// (space, __min__) and (space, __max__): element 0 an integer of any
  /// width whose value is `space`. The one test of both the filters the
  /// owner registers and of this strategy.
  static bool InSpace(uint8_t space, const ConstTuple& key);

  /// No batch when the first conflict's key lies outside the priority
  /// spaces (InSpace); otherwise one batch deciding every
  /// conflict, followed by the incoming side's non-conflicting updates, all
  /// with the nil Version.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  /// Empty: the owner registers the strategy with filters of its own.
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  bool IsPrioritySpace(const KeyValueUpdate& update) const;

  const std::vector<uint8_t> prioritySpaces_;
};

}  // namespace V3
