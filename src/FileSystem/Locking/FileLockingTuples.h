// Checks of the argument and result tuples of the file-locking procedures,
// which come from other nodes. Their lists (up to 500 prelocks, one flag
// pair each) hold more elements than the general well-formedness check of
// stored keys admits, so each level is checked where it is read.
#pragma once

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

namespace FileSystemLockingInternal {

/// Whether the top-level elements of the bytes can be walked without reading
/// outside them: every element has a known tag of a number, version, uuid,
/// marker or nested tuple (strings are refused) and fits the bytes. Nested
/// tuples are not looked into: check them where they are read.
bool IsWalkable(const ConstTuple& tuple) noexcept;

/// A nested tuple in any of its encodings.
bool IsNestedTuple(const TupleElement& element) noexcept;

}  // namespace FileSystemLockingInternal
