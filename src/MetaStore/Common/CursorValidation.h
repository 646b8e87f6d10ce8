// The checks a stored procedure makes of a continuation cursor handed in by
// a caller before it reads anything of it: cursors travel through other
// clients and the hub, so their bytes are outside input.
#pragma once

#include <cstdint>

#include "Common/Tuple/ConstTuple.h"

/// The largest cursor a procedure takes, in bytes.
inline constexpr uint64_t kMaxCursorBytes = 4999;

/// Throws InvalidArgumentException "Cursor too large" (extra: the size) for
/// a cursor of more than kMaxCursorBytes bytes, and "Invalid cursor" (extra:
/// the bytes in upper-case hex) for bytes that do not form a well-formed
/// tuple. An empty cursor passes.
void EnsureWellFormedCursor(const ConstTuple& cursor);
