#include "Common/Utils/Utf8.h"

#include <algorithm>
#include <cstdint>

#include <Poco/UTF8String.h>
#include <Poco/Unicode.h>

int DecodeUtf8(std::string_view text, size_t& position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  if (lead < 0x80) {
    ++position;
    return lead;
  }
  size_t length = 0;
  int codePoint = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    ++position;
    return kInvalidCodePoint;
  }
  if (text.size() - position < length) {
    ++position;
    return kInvalidCodePoint;
  }
  for (size_t next = 1; next < length; ++next) {
    const auto byte = static_cast<unsigned char>(text[position + next]);
    if ((byte & 0xC0) != 0x80) {
      ++position;
      return kInvalidCodePoint;
    }
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  // The smallest value each length may encode: a longer form is refused.
  static constexpr int kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    ++position;
    return kInvalidCodePoint;
  }
  position += length;
  return codePoint;
}

namespace {

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string AsciiToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

void AppendUtf8(int codePoint, std::string& out) {
  const auto point = static_cast<uint32_t>(codePoint);
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

std::string Utf8ToLower(const std::string& text) {
  // Text of ASCII alone, most names and paths, is lowered byte by byte: the
  // character tables cost as much as a deep path's lookup itself.
  if (IsAscii(text)) {
    return AsciiToLower(text);
  }
  std::string lower;
  lower.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const int codePoint = DecodeUtf8(text, at);
    if (codePoint == kInvalidCodePoint) {
      lower += text[start];
      continue;
    }
    AppendUtf8(Poco::Unicode::toLower(codePoint), lower);
  }
  return lower;
}

std::string Utf8ToLowerForNameHash(const std::string& text) {
  if (IsAscii(text)) {
    return AsciiToLower(text);
  }
  // The library's converter writes "?" for every invalid sequence: the hash
  // of a name is what every client of a kelsum has taken it over.
  return Poco::UTF8::toLower(text);
}

bool IsValidUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    if (DecodeUtf8(text, at) == kInvalidCodePoint) {
      return false;
    }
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
    const size_t start = at;
    if (DecodeUtf8(text, at) != kInvalidCodePoint) {
      escaped.append(text, start, at - start);
      continue;
    }
    // Byte by byte, each one a sequence no well-formed text starts with,
    // as Python's "surrogateescape" decodes it.
    const auto byte = static_cast<unsigned char>(text[start]);
    escaped += "\\udc";
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0xF];
  }
  return escaped;
}
