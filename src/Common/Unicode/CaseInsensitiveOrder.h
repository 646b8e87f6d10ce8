// The case-insensitive order of UTF-8 texts that the case-insensitive key
// stores keep their keys in: texts compared code point by code point after
// lower-casing each (Poco::UTF8::icompare's order, byte sequences that are
// not well-formed UTF-8 included). LMDB asks for it on every tree step of a
// lookup, so well-formed text is decoded and lowered here from a table
// built once from Poco's own lower-casing; whatever is not well-formed goes
// to Poco from the code point where it starts.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>

namespace CaseInsensitiveOrder {

/// The order of two NUL-terminated texts ignoring case: -1, 0 or 1. Reads
/// each text up to its NUL and nothing behind it.
int Compare(const char* textA, const char* textB);

/// Returned by ResumePoint when the alike bytes give no safe point.
inline constexpr uint64_t kNoResumePoint = ~uint64_t{0};

/// For two texts whose first `n` bytes are the same, `alike` pointing at
/// those bytes of either: an offset r <= n such that Compare of the two texts
/// from r on orders them as Compare of the whole texts does (r starts the
/// code point that holds byte n, or is n). kNoResumePoint when a NUL is among
/// the alike bytes (the texts end there), or when the bytes just before the
/// difference are not well-formed UTF-8, so that where a code point starts
/// cannot be told from them. Reads only the n bytes.
uint64_t ResumePoint(const char* alike, uint64_t n);

}  // namespace CaseInsensitiveOrder
