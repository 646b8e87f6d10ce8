// Unicode-aware handling of UTF-8 text (case-insensitive comparison,
// character counts, conversions to wide and UTF-16 text) and the current
// local time as text. Utf8ToLower comes from the common foundation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Utils/Utf8.h"

/// Case-insensitive comparison, character by character after lower-casing:
/// -1, 0 or 1; a text that is a prefix of the other orders first.
int Utf8ICompare(const std::string& first, const std::string& second);

/// The number of Unicode characters of the text.
std::size_t Utf8ToWide(const std::string& text);

/// UTF-8 of a zero-terminated wide text, and back. The wide text holds UTF-16
/// code units (a character outside the basic plane is a surrogate pair of
/// two wchar_t). Each direction uses one process-wide converter under its
/// own mutex. Text that cannot be converted
/// throws std::range_error ("wstring_convert::to_bytes" /
/// "wstring_convert::from_bytes").
std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const std::string& text);

/// The UTF-16 code units of the text.
std::u16string Utf8ToUtf16(const std::string& text);
/// A new buffer holding the text's UTF-16 code units in the machine's byte
/// order, no terminator; an empty text gives an empty buffer without storage.
MutableBuffer Utf8ToUtf16Buffer(const std::string& text);
/// The code units in `size` bytes at `data` (an odd last byte is left out);
/// empty for a null pointer or no bytes. A view: the bytes must outlive it.
std::u16string_view MakeUtf16View(const void* data, std::size_t size);
/// UTF-8 of UTF-16 code units.
std::string Utf16ToUtf8(std::u16string_view text);

/// The current local time as "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm".
std::string GetCurrentLocalTimestamp();
