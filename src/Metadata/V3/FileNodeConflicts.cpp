#include "Metadata/V3/FileNodeConflicts.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"

namespace V3 {

FileNodeConflicts::FileNodeConflicts(const FileMetadataKvHelperBase* fileMetadataKvHelper)
    : Logger("Conflicts.FileNode"), fileMetadataKvHelper_(fileMetadataKvHelper) {}

FileNodeConflicts::~FileNodeConflicts() = default;

ResolutionStrategy::KeyFilter FileNodeConflicts::GetKeyFilter() { return {}; }

std::vector<TransactionUpdates> FileNodeConflicts::ResolveConflict(
    const TransactionConflictsProvider& provider) const {
  const TransactionConflicts conflicts = provider.GetConflicts();
  if (conflicts.empty() || !fileMetadataKvHelper_->IsGlobalMetadataKey(conflicts.front().first.key)) {
    return {};
  }
  if (conflicts.size() != 1) {
    ORVIK_THROW(ConflictException("Unsupported conflict in the filestore."), std::to_string(conflicts.size()));
  }
  const auto& [ours, theirs] = conflicts.front();
  const bool ourDelete = ours.operation == KeyStoreOperation::Delete;
  const KeyValueUpdate& taken = ourDelete ? ours : theirs;
  KeyValueUpdate winner{taken.operation, taken.key, taken.value, Version::Nil};
  ORVIK_LOG_INFO(*this, "Resolved file metadata conflict by using "
                            << (ourDelete ? "our" : "their") << " side: " << KeyValueUpdate::ToString(winner));
  return {TransactionUpdates{std::move(winner)}};
}

}  // namespace V3
