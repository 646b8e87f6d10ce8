/*
 * Cuts slash-separated paths into components or into parent and name, and lowers letter case for
 * comparison. The functions share no state. Splitting reads a run of separators as one, while
 * lowering copies the separators unchanged.
 */
#include "FileSystem/Client/PathText.h"

#include <algorithm>
#include <optional>

#include "Common/FileSystem/NameForm.h"
#include "Common/Utils/Utf8.h"

namespace PathText {

std::deque<std::string> SplitComponents(const std::string& path) {
  std::deque<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    // An empty stretch between separators is no component: "/a//b/" gives "a" and "b".
    if (end > start) {
      components.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return components;
}

std::pair<std::string, std::string> SplitParent(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return {std::string(), std::string()};
  }
  const std::string trimmed = path.substr(0, end + 1);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    return {std::string(), trimmed};
  }
  // Skips the whole run of separators before the name: "/a//b/" is trimmed to "/a//b", its last
  // slash is at 3 and the parent ends at 1, giving "/a" and "b".
  const size_t parentEnd = trimmed.find_last_not_of('/', slash);
  std::string parent = parentEnd == std::string::npos ? std::string() : trimmed.substr(0, parentEnd + 1);
  return {std::move(parent), trimmed.substr(slash + 1)};
}

bool IsRoot(const std::string& path) { return path.find_first_not_of('/') == std::string::npos; }

std::string Lowered(const std::string& path) {
  std::string lowered;
  lowered.reserve(path.size());
  size_t start = 0;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, end - start);
    // Each component on its own: one that names nothing is no name to
    // lower, and an escape's bytes are no letters.
    const std::optional<std::string> name = component.empty() ? std::nullopt : NameForm::NameOf(component);
    lowered += name.has_value() ? NameForm::ComponentOf(Utf8ToLower(*name)) : component;
    // A separator is added only where the path had one, so "A/" keeps its slash and "A" gains
    // none.
    if (end < path.size()) {
      lowered += '/';
    }
    start = end + 1;
  }
  return lowered;
}

}  // namespace PathText
