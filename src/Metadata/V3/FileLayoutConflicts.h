// Concurrent replacements of a file's active root pointer (2, 1, id) in
// kelsums below V4, where the root pointers are records of their own. The
// rule is the one of the file-node strategy of V4 to V6: our deletion wins,
// otherwise their update; the layout the losing pointer led to gets a
// garbage-collection marker unless the winner keeps it (a losing deletion
// leaves none). Every update handed back carries the nil version.
#pragma once

#include <vector>

#include "Metadata/FileNodeConflicts.h"

namespace V3 {

/// Holds no state beyond the layout helper, which it does not own; runs on
/// the log store actor. Registered with the V3 layout helper's
/// GetConflictFilter.
class FileLayoutConflicts final : public FileNodeConflictsBase {
 public:
  /// Logs as "Conflicts.FileLayout".
  explicit FileLayoutConflicts(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper);
  ~FileLayoutConflicts() override;

  /// Empty when the first conflict is not on a root-pointer record;
  /// otherwise three transactions: their updates outside the conflict, the
  /// garbage-collection marker, the winning update.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& provider) const override;
};

}  // namespace V3
