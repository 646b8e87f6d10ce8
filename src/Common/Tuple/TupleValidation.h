// The check of a stored tuple that also tells where its elements lie, for
// decoders that read a few elements of each of many records.
#pragma once

#include <cstdint>

#include "Common/Buffers/MemRange.h"

/// More elements than this, nested ones included, make a tuple invalid
/// (ConstTuple::IsValid): what goes to a peer that checks what it receives
/// must stay within it.
inline constexpr uint64_t kMaxValidTupleElements = 400;

/// ConstTuple::IsValid of the bytes, also reporting from the same pass how
/// many elements the tuple itself holds (those of nested tuples not counted)
/// into *count and where the first `capacity` of them start into starts; for
/// an invalid tuple they mean nothing. Reads only inside the bytes; never
/// throws.
bool IsValidLocatingElements(MemRange tuple, const char** starts, uint64_t capacity, uint64_t* count) noexcept;
