#include "Platform/PathUtils.h"

#include <vector>

bool IsWithinPath(const boost::filesystem::path& base, const boost::filesystem::path& p,
                  boost::filesystem::path* rest) {
  std::vector<boost::filesystem::path> baseElements(base.begin(), base.end());
  if (!baseElements.empty() && baseElements.back() == ".") {
    baseElements.pop_back();
  }
  auto it = p.begin();
  for (const auto& element : baseElements) {
    if (it == p.end() || *it != element) {
      return false;
    }
    ++it;
  }
  if (rest != nullptr) {
    boost::filesystem::path below;
    for (; it != p.end(); ++it) {
      below /= *it;
    }
    *rest = below;
  }
  return true;
}
