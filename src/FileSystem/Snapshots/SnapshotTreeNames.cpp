#include "FileSystem/Snapshots/SnapshotTreeNames.h"

#include <algorithm>

#include <boost/format.hpp>

#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"

namespace SnapshotTree {

std::string MakeDirName(uint32_t snapshotId, const std::string& name) {
  const std::string base = (boost::format("Snapshot %u") % snapshotId).str();
  if (name.empty()) {
    return base;
  }
  // The hub takes any text as a name; a "/" in it would make the directory
  // a path of several levels, whose content no path could reach.
  std::string shown = name;
  std::replace(shown.begin(), shown.end(), '/', kSeparatorStandIn);
  return (boost::format("%s %s") % base % shown).str();
}

std::pair<boost::filesystem::path, boost::filesystem::path> SplitPath(const boost::filesystem::path& path) {
  // Only the first element is this tree's to compare; the rest is a path of
  // the snapshot, which its file system reads by the rules of every path,
  // another client's names that no path carries as they are among them.
  const boost::filesystem::path normalized = FsUtils::NormalizePath(path);
  boost::filesystem::path key;
  boost::filesystem::path rest;
  bool first = true;
  for (const boost::filesystem::path& element : normalized) {
    if (first) {
      key = boost::filesystem::path(Utf8ToLower(element.generic_string()));
      first = false;
    } else {
      rest /= element;
    }
  }
  return {key, rest};
}

}  // namespace SnapshotTree
