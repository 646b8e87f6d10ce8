#include "FileSystem/Auth/V6/Internal/Utf8Text.h"

#include <cstring>

#include <Poco/Unicode.h>

namespace Auth::V6::Internal {

int LowerCodePoint(int codePoint) {
  if (codePoint < 0x80) {
    return codePoint >= 'A' && codePoint <= 'Z' ? codePoint + ('a' - 'A') : codePoint;
  }
  return Poco::Unicode::toLower(codePoint);
}

int UpperCodePoint(int codePoint) {
  if (codePoint < 0x80) {
    return codePoint >= 'a' && codePoint <= 'z' ? codePoint - ('a' - 'A') : codePoint;
  }
  return Poco::Unicode::toUpper(codePoint);
}

size_t EncodeUtf8(int codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

bool LowersTo(std::string_view text, std::string_view lowered) {
  size_t matched = 0;
  char bytes[4];
  for (size_t position = 0; position < text.size();) {
    const auto byte = static_cast<unsigned char>(text[position]);
    // Plain ASCII needs no decoding.
    if (byte < 0x80) {
      ++position;
      const char lower = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      if (matched >= lowered.size() || lowered[matched] != lower) {
        return false;
      }
      ++matched;
      continue;
    }
    const int codePoint = DecodeUtf8(text, position);
    const size_t count = EncodeUtf8(codePoint == kInvalidCodePoint ? '?' : LowerCodePoint(codePoint), bytes);
    if (lowered.size() - matched < count || std::memcmp(lowered.data() + matched, bytes, count) != 0) {
      return false;
    }
    matched += count;
  }
  return matched == lowered.size();
}

}  // namespace Auth::V6::Internal
