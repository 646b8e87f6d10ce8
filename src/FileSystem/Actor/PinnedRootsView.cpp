#include "FileSystem/Actor/PinnedRootsView.h"

#include <utility>

#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"

std::vector<PinnedEntryInfo> PinnedRootsInMount(std::vector<PinnedEntryInfo> roots,
                                                const boost::filesystem::path& rootPoint) {
  const boost::filesystem::path mount = FsUtils::NormalizePath(rootPoint);
  if (mount.empty()) {
    return roots;
  }
  const std::string mountText = Utf8ToLower(mount.generic_string());
  std::vector<PinnedEntryInfo> shown;
  shown.reserve(roots.size());
  for (PinnedEntryInfo& root : roots) {
    const boost::filesystem::path pinned = FsUtils::NormalizePath(root.path);
    if (Utf8ToLower(pinned.generic_string()) == mountText) {
      shown.push_back({mount, root.id, PinnedEntryState::Resolved});
    } else if (FsUtils::IsSubPath(pinned, mount)) {
      shown.push_back({mount, root.id, PinnedEntryState::ShareBelowRoot});
      shown.push_back({std::move(root.path), root.id, PinnedEntryState::Inaccessible});
    } else if (FsUtils::IsSubPath(mount, pinned)) {
      shown.push_back(std::move(root));
    } else {
      shown.push_back({std::move(root.path), root.id, PinnedEntryState::Inaccessible});
    }
  }
  return shown;
}
