// The names of the snapshots tree: how a snapshot's directory is named, and
// how a path of the tree splits into the directory it starts in and the path
// inside that snapshot. Snapshot names come from the hub, so every name must
// give a directory of exactly one level, which a path can reach again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

namespace SnapshotTree {

/// What a "/" in a snapshot's name becomes in its directory's name.
inline constexpr char kSeparatorStandIn = '_';

/// "Snapshot <id>", followed by " <name>" when the name is not empty; the
/// name is kept as it is but for each "/", which becomes kSeparatorStandIn.
std::string MakeDirName(uint32_t snapshotId, const std::string& name);

/// The path normalised and split into its first element, lower-cased (the
/// directory key), and the rest joined by "/" as given, for the snapshot's
/// own file system to read; both empty for the root.
std::pair<boost::filesystem::path, boost::filesystem::path> SplitPath(const boost::filesystem::path& path);

}  // namespace SnapshotTree
