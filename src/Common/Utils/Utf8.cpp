#include "Common/Utils/Utf8.h"

#include <Poco/UTF8String.h>

std::string Utf8ToLower(const std::string& text) {
  // The library's converter writes "?" for every invalid sequence instead of
  // failing, and leaves characters without a lower-case form unchanged.
  return Poco::UTF8::toLower(text);
}
