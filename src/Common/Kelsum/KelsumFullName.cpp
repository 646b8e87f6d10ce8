#include "Common/Kelsum/KelsumFullName.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::pair<std::string, std::string> SplitKelsumFullName(const std::string& fullName) {
  const std::size_t dot = fullName.find('.');
  if (dot == std::string::npos || dot == 0 || fullName.back() == '.') {
    return {};
  }
  return {Lower(fullName.substr(0, dot)), Lower(fullName.substr(dot + 1))};
}
