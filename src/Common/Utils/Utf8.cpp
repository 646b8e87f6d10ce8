#include "Common/Utils/Utf8.h"

#include <algorithm>
#include <cstdint>

#include <Poco/UTF8String.h>

namespace {

/// The length of the well-formed UTF-8 sequence that starts at `at` (the
/// shortest form, no surrogate, no value above U+10FFFF); 0 when none does.
size_t WellFormedLength(const std::string& text, size_t at) {
  // The smallest value each length may encode: a longer form is refused.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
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
    return 0;
  }
  if (text.size() - at < length) {
    return 0;
  }
  for (size_t next = 1; next < length; ++next) {
    const auto byte = static_cast<unsigned char>(text[at + next]);
    if ((byte & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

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
  for (size_t at = 0; at < text.size();) {
    const size_t length = WellFormedLength(text, at);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

std::string EscapeIllFormedUtf8(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (IsValidUtf8(text)) {
    return text;
  }
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (size_t at = 0; at < text.size();) {
    const size_t length = WellFormedLength(text, at);
    if (length != 0) {
      escaped.append(text, at, length);
      at += length;
      continue;
    }
    // Byte by byte, each one a sequence no well-formed text starts with,
    // as Python's "surrogateescape" decodes it.
    const auto byte = static_cast<unsigned char>(text[at]);
    escaped += "\\udc";
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0xF];
    ++at;
  }
  return escaped;
}
