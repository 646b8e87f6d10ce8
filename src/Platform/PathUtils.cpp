#include "Platform/PathUtils.h"

#include <vector>

bool IsWithinPath(const boost::filesystem::path& base, const boost::filesystem::path& p,
                  boost::filesystem::path* rest) {
  std::vector<boost::filesystem::path> base_elements(base.begin(), base.end());
  if (!base_elements.empty() && base_elements.back() == ".") {
    base_elements.pop_back();
  }
  auto it = p.begin();
  for (const auto& element : base_elements) {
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
