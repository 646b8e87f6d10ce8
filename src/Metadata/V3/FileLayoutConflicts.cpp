#include "Metadata/V3/FileLayoutConflicts.h"

namespace V3 {

FileLayoutConflicts::FileLayoutConflicts(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper)
    : FileNodeConflictsBase(layoutKvHelper, "Conflicts.FileLayout") {}

FileLayoutConflicts::~FileLayoutConflicts() = default;

std::vector<TransactionUpdates> FileLayoutConflicts::ResolveConflict(
    const TransactionConflictsProvider& provider) const {
  std::vector<TransactionUpdates> transactions = FileNodeConflictsBase::ResolveConflict(provider);
  // The records of this format carry no versions of their own.
  for (TransactionUpdates& transaction : transactions) {
    for (KeyValueUpdate& update : transaction) {
      update.version = Version::Nil;
    }
  }
  return transactions;
}

}  // namespace V3
