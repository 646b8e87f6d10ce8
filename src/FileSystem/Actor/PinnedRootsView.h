// The pinned roots as the host sees them when the mount shows a folder of
// the kelsum (the root point) as its root.
#pragma once

#include <vector>

#include <boost/filesystem/path.hpp>

#include "FileSystem/Interface/Pinning.h"

/// The pinning manager's records, in their order, placed against the root
/// point (paths compared in normal form, letters without regard to case):
/// a root at the root point is listed once under the root point, Resolved;
/// a root above it lists the root point as ShareBelowRoot and itself as
/// Inaccessible, since the host sees only part of its tree; a root inside
/// the root point is listed as the manager has it; any other root lies
/// outside what the host sees and is Inaccessible. An empty root point
/// leaves the list as it is.
std::vector<PinnedEntryInfo> PinnedRootsInMount(std::vector<PinnedEntryInfo> roots,
                                                const boost::filesystem::path& rootPoint);
