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

/// `text` with every byte that no well-formed UTF-8 sequence holds written
/// as the six characters "\udcXX" (XX its value in lower-case hexadecimal):
/// in a JSON string, the escape of the lone surrogate that Python's
/// os.fsdecode gives the byte, so that a JSON answer naming another
/// client's name of such bytes stays UTF-8 and reads back, in Python, as
/// the module gives the name. Well-formed text comes back unchanged.
std::string EscapeIllFormedUtf8(const std::string& text);
