// UTF-8 text helpers.
#pragma once

#include <string>

/// A copy of UTF-8 `text` with every character mapped to lower case; characters
/// without a lower-case form stay as they are and each invalid byte sequence
/// becomes "?". Never throws on bad input.
std::string Utf8ToLower(const std::string& text);

/// Whether `text` is well-formed UTF-8: every sequence complete, in its
/// shortest form, and no surrogate or value above U+10FFFF, as strict
/// decoders (Python's among them) read it.
bool IsValidUtf8(const std::string& text);
