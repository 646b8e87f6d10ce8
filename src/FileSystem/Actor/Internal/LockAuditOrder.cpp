/*
 * Sorts audit entries in place through one comparator that also handles missing paths.
 */
#include "FileSystem/Actor/Internal/LockAuditOrder.h"

#include <algorithm>

namespace Internal {

void SortByResolvedPath(std::vector<FileLockAuditEntry>* entries) {
  std::sort(entries->begin(), entries->end(), [](const FileLockAuditEntry& a, const FileLockAuditEntry& b) {
    if (!a.path.has_value() || !b.path.has_value()) {
      // Two missing paths compare false both ways, as std::sort requires of equals.
      return !a.path.has_value() && b.path.has_value();
    }
    return a.path->compare(*b.path) < 0;
  });
}

}  // namespace Internal
