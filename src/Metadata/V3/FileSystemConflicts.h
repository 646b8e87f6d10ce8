// The conflict strategy of the path records of kelsums below V4. Where both
// sides wrote the same logical record (equal up to the letter case of the
// name, and to fresh initialisation vectors) their value is taken; two
// different entries created under one name in one directory keep their entry
// under the name and ours under the name followed by "_conflicted"; anything
// else is settled by letting one whole transaction win: the side that deleted
// an entry, ours when both did, theirs otherwise.
#pragma once

#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyValueUpdate.h"

namespace V3 {

class PathKvHelperWrapper;

/// Stateless; runs on the file-system actor while the store waits for it.
class FileSystemConflicts final : public Logger, public ResolutionStrategy {
 public:
  /// The helper is the file-system actor's and outlives the strategy.
  explicit FileSystemConflicts(const PathKvHelperWrapper& paths);

  /// Empty when the first conflict's key is neither a path nor an attribute
  /// key; otherwise the one resolving transaction.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  /// Every path key.
  KeyFilter GetKeyFilter() override;

 private:
  bool IsIncidental(const KeyValueUpdate& ours, const KeyValueUpdate& theirs) const;
  bool ResolveNameConflict(const TransactionConflicts& remaining, const TransactionConflictsProvider& conflicts,
                           TransactionUpdates* updates) const;
  void ResolveDefaultConflict(const TransactionConflictsProvider& conflicts, TransactionUpdates* updates) const;

  const PathKvHelperWrapper& paths_;
};

}  // namespace V3
