// UTF-8 text walked character by character in place, for the checks that
// must neither copy what they read (passwords stay in secure memory) nor
// allocate per record (name lookups over every stored principal).
#pragma once

#include <cstddef>
#include <string_view>

#include "Common/Utils/Utf8.h"

namespace Auth::V6::Internal {

/// The Unicode lower-case and upper-case mappings of one code point (itself
/// where it has none).
int LowerCodePoint(int codePoint);
int UpperCodePoint(int codePoint);

/// The UTF-8 bytes of a code point into `out`, which has room for four;
/// returns their count.
size_t EncodeUtf8(int codePoint, char* out);

/// Appends the lower-cased text, "?" for each invalid byte, to any string.
template <typename Text>
void AppendLowered(std::string_view text, Text& out) {
  char bytes[4];
  for (size_t position = 0; position < text.size();) {
    const int codePoint = DecodeUtf8(text, position);
    const size_t count = EncodeUtf8(codePoint == kInvalidCodePoint ? '?' : LowerCodePoint(codePoint), bytes);
    out.append(bytes, count);
  }
}

/// Whether the text lower-cased (as AppendLowered does it) is exactly
/// `lowered`, without building it.
bool LowersTo(std::string_view text, std::string_view lowered);

}  // namespace Auth::V6::Internal
