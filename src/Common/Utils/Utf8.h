// UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// What DecodeUtf8 gives for a byte that starts no well-formed sequence.
inline constexpr int kInvalidCodePoint = -1;

/// The code point at `position`, which moves past it; for a byte that starts
/// no well-formed sequence (not the shortest form, a surrogate, above
/// U+10FFFF, cut short) kInvalidCodePoint, and `position` moves one byte on.
int DecodeUtf8(std::string_view text, size_t& position);

/// A copy of UTF-8 `text` with every character mapped to lower case;
/// characters without a lower-case form stay as they are, and so does every
/// byte that starts no well-formed sequence: texts that differ in such a
/// byte stay apart. Never throws on bad input.
std::string Utf8ToLower(const std::string& text);

/// The lower case the keyed hash of a kelsum's names is taken over, as every
/// client of a kelsum takes it: Utf8ToLower, but each ill-formed sequence
/// (with the byte after it where that continues it) written as "?". Names
/// that differ only there share a hash; nothing else may compare by it.
std::string Utf8ToLowerForNameHash(const std::string& text);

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
