#include "Common/FileSystem/NameForm.h"

#include <utility>

#include <boost/filesystem/path.hpp>

namespace NameForm {

namespace {

constexpr char kEscape = '\xC0';
/// The second bytes of the escapes: the overlong forms of NUL (the empty
/// name), "." and "/", and C0 itself.
constexpr char kEmpty = '\x80';
constexpr char kDot = '\xAE';
constexpr char kSeparator = '\xAF';

bool IsDotted(const std::string& name) { return name == "." || name == ".."; }

bool NeedsEscape(const std::string& name) {
  return name.empty() || IsDotted(name) || name.find_first_of(std::string{'/', kEscape}) != std::string::npos;
}

}  // namespace

std::string ComponentOf(const std::string& name) {
  if (!NeedsEscape(name)) {
    return name;
  }
  if (name.empty()) {
    return std::string{kEscape, kEmpty};
  }
  std::string component;
  component.reserve(name.size() * 2);
  const bool dotted = IsDotted(name);
  for (const char c : name) {
    if (c == '/') {
      component += {kEscape, kSeparator};
    } else if (c == kEscape) {
      component += {kEscape, kEscape};
    } else if (dotted) {
      component += {kEscape, kDot};
    } else {
      component += c;
    }
  }
  return component;
}

std::optional<std::string> NameOf(const std::string& component) {
  if (component.find(kEscape) == std::string::npos) {
    if (NeedsEscape(component)) {
      return std::nullopt;
    }
    return component;
  }
  std::string name;
  name.reserve(component.size());
  for (size_t at = 0; at < component.size(); ++at) {
    if (component[at] != kEscape) {
      name += component[at];
      continue;
    }
    if (++at == component.size()) {
      return std::nullopt;
    }
    switch (component[at]) {
      case kEscape:
        name += kEscape;
        break;
      case kSeparator:
        name += '/';
        break;
      case kDot:
        name += '.';
        break;
      case kEmpty:
        // Stands only for the whole of the empty name; checked below.
        break;
      default:
        return std::nullopt;
    }
  }
  // One form for each name: any other spelling names nothing, so that no
  // two components reach one entry.
  if (ComponentOf(name) != component) {
    return std::nullopt;
  }
  return name;
}

std::string NameOfLast(const std::string& path) {
  std::string last = boost::filesystem::path(path).filename().string();
  std::optional<std::string> name = NameOf(last);
  return name.has_value() ? std::move(*name) : last;
}

}  // namespace NameForm
