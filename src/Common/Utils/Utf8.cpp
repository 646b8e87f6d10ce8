#include "Common/Utils/Utf8.h"

#include <algorithm>

#include <Poco/UTF8String.h>

#include <cstddef>
#include <cstdint>

std::string Utf8ToLower(const std::string& text) {
  // Text of ASCII alone, most names and paths, is lowered byte by byte: the
  // library's converter costs as much as a deep path's lookup itself.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower = text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return lower;
  }
  // The library's converter writes "?" for every invalid sequence instead of
  // failing, and leaves characters without a lower-case form unchanged.
  return Poco::UTF8::toLower(text);
}

bool IsValidUtf8(const std::string& text) {
  // The smallest value each length may encode: a longer form is refused.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    uint32_t value = lead;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
      } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
      } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
      } else {
        return false;
      }
      if (text.size() - at < length) {
        return false;
      }
      for (size_t next = 1; next < length; ++next) {
        const auto byte = static_cast<unsigned char>(text[at + next]);
        if ((byte & 0xC0) != 0x80) {
          return false;
        }
        value = (value << 6) | (byte & 0x3F);
      }
      if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
      }
    }
    at += length;
  }
  return true;
}
