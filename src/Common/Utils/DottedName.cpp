#include "Common/Utils/DottedName.h"

#include <cctype>
#include <locale>

std::string StripExtension(const std::string& text) {
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(0, dot);
}

std::string GetExtension(const std::string& text) {
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

std::string ToLowerCopy(const std::string& text) {
  const std::locale locale;
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  std::string lower(text);
  for (char& c : lower) {
    c = ctype.tolower(c);
  }
  return lower;
}

std::pair<std::string, std::string> SplitAtFirstDot(const std::string& text) {
  const auto dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
    return {};
  }
  return {ToLowerCopy(text.substr(0, dot)), ToLowerCopy(text.substr(dot + 1))};
}
