// fuzz-sources: src/FileSystem/Client/PathText.cpp
// Feeds outside path texts (from the host operating system, or link targets
// another client stored) to the splitting the path resolver walks by. The
// components never hold a separator and are never empty; the parent and the
// last component name the same components in the same order; a path of
// separators only is the root and nothing else is. The same bytes, taken
// for a name another client stored, stand in paths as one component that
// reads back as that name alone; and a component reads back only as the
// name whose form it is. The lowered path keeps its components, once
// lowered stays as it is.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Common/FileSystem/NameForm.h"
#include "FileSystem/Client/PathText.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::deque<std::string> components = PathText::SplitComponents(path);
  for (const std::string& component : components) {
    Check(!component.empty());
    Check(component.find('/') == std::string::npos);
  }
  Check(PathText::IsRoot(path) == components.empty());
  const std::string component = NameForm::ComponentOf(path);
  Check(!component.empty() && component.find('/') == std::string::npos);
  Check(component != "." && component != "..");
  Check(NameForm::NameOf(component) == path);
  for (const std::string& each : components) {
    if (const std::optional<std::string> name = NameForm::NameOf(each)) {
      Check(NameForm::ComponentOf(*name) == each);
    }
  }
  const std::string lowered = PathText::Lowered(path);
  Check(PathText::SplitComponents(lowered).size() == components.size());
  Check(PathText::Lowered(lowered) == lowered);
  const auto [parent, last] = PathText::SplitParent(path);
  if (components.empty()) {
    Check(parent.empty() && last.empty());
    return 0;
  }
  Check(last == components.back());
  std::deque<std::string> above = PathText::SplitComponents(parent);
  above.push_back(last);
  Check(above == components);
  return 0;
}
