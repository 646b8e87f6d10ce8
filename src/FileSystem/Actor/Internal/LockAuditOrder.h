// The order in which the file-system actor reports audited locks.
#pragma once

#include <vector>

#include "FileSystem/Locking/FileLockingAudit.h"

namespace Internal {

/// Entries whose path could not be resolved first, then by path, element by
/// element; entries with equal keys in no particular order.
void SortByResolvedPath(std::vector<FileLockAuditEntry>* entries);

}  // namespace Internal
