// The conflict rule of the priority key spaces: the records of those spaces
// are fetched whole before anything else, and a local change there must not
// undo a deletion that happened elsewhere. For each conflicting key a
// deletion from the incoming side wins, otherwise the local side; the
// incoming side's other updates are kept.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"

namespace V3 {

/// Stateless between calls; called on its owner's actor.
class PrioritySpacesConflicts : public Logger, public ResolutionStrategy {
 public:
  explicit PrioritySpacesConflicts(std::vector<uint8_t> prioritySpaces);

  /// No batch when the first conflict's key (element 0, a key-space number)
  /// lies outside the priority spaces; otherwise one batch deciding every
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
