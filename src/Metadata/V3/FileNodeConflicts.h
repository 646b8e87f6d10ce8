// Concurrent changes of a file's global metadata record (131, id) in kelsums
// below V4. The record holds only size and times (the layout lives in records
// of its own): a deletion on our side wins, otherwise their update.
#pragma once

#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"

class FileMetadataKvHelperBase;

namespace V3 {

/// Holds no state beyond the helper, which it does not own and which
/// outlives it; runs on the file store actor.
class FileNodeConflicts final : public Logger, public ResolutionStrategy {
 public:
  explicit FileNodeConflicts(const FileMetadataKvHelperBase* fileMetadataKvHelper);
  ~FileNodeConflicts() override;

  /// Empty unless the first conflict is on a global metadata record;
  /// otherwise one transaction with the winning update, its version nil.
  /// Several conflicts in such a transaction throw ConflictException.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& provider) const override;
  /// None: the file store registers the file-metadata helper's filter.
  KeyFilter GetKeyFilter() override;

 private:
  const FileMetadataKvHelperBase* fileMetadataKvHelper_;
};

}  // namespace V3
