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
  // Split first and lower-case each element on its own: the converter turns
  // an incomplete sequence into "?" together with the byte after it, which
  // may be the "/" that ends the element.
  const boost::filesystem::path normalized = FsUtils::NormalizePath(path);
  boost::filesystem::path key;
  boost::filesystem::path rest;
  bool first = true;
  for (const boost::filesystem::path& element : normalized) {
    const boost::filesystem::path lowered(Utf8ToLower(element.generic_string()));
    if (first) {
      key = lowered;
      first = false;
    } else {
      rest /= lowered;
    }
  }
  return {key, rest};
}

}  // namespace SnapshotTree
