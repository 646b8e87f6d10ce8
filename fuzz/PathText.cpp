// fuzz-sources: src/FileSystem/Client/PathText.cpp src/FileSystem/Client/EntryNames.cpp
// Feeds outside path texts (from the host operating system, or link targets
// another client stored) to the splitting the path resolver walks by. The
// components never hold a separator and are never empty; the parent and the
// last component name the same components in the same order; a path of
// separators only is the root and nothing else is. The same bytes, taken
// for a name another client stored, stand in paths as one component that
// reads back as that name alone; and a component reads back only as the
// name whose form it is. The lowered path keeps its components, once
// lowered stays as it is. Taken for a name, the bytes keep every byte of no
// UTF-8 sequence through the lowering and both normal forms; every other
// spelling of it is UTF-8, not itself, and the same name in the other form;
// a make refuses it unless it is UTF-8, and stores it in NFD.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/FileSystem/NameForm.h"
#include "Common/Unicode/UnicodeNormalizer.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Client/EntryNames.h"
#include "FileSystem/Client/PathText.h"
#include "FuzzCheck.h"

namespace {

/// The bytes of `text` that start no UTF-8 sequence, in order.
std::string IllFormedBytes(const std::string& text) {
  std::string bytes;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    if (DecodeUtf8(text, at) == kInvalidCodePoint) {
      bytes += text[start];
    }
  }
  return bytes;
}

void CheckNameRules(const std::string& name) {
  static const EntryNames names(true);
  static const UnicodeNormalizer normalizer;
  const std::string illFormed = IllFormedBytes(name);
  Check(IllFormedBytes(Utf8ToLower(name)) == illFormed);
  Check(IllFormedBytes(normalizer.ToNfd(name)) == illFormed);
  Check(IllFormedBytes(normalizer.ToNfc(name)) == illFormed);
  Check(normalizer.ToNfd(normalizer.ToNfd(name)) == normalizer.ToNfd(name));
  for (const std::string& other : names.OtherSpellings(name)) {
    Check(IsValidUtf8(other) && other != name);
    Check(normalizer.ToNfd(other) == normalizer.ToNfd(name));
  }
  bool refused = false;
  std::string made;
  try {
    made = names.Made(name);
  } catch (const InvalidArgumentException&) {
    refused = true;
  }
  Check(refused == !illFormed.empty());
  if (!refused) {
    Check(made == normalizer.ToNfd(name));
    Check(EntryNames::Same(made, made));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  CheckNameRules(path);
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
