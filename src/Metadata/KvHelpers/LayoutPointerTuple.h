// The layout root pointer as element 0 of a node-metadata value holds it:
//   nested tuple (Uuid physId, u8 type, [u32 offset or index, u32 size or
//   header size: types 1 to 3 only], Version ver, u8 no-data flag)
// or "__empty__" when the file has no layout yet.
#pragma once

#include <optional>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ObjectLayout/Pointers.h"

/// The nested pointer tuple, compact.
Tuple MakeLayoutPointerTuple(const ObjectLayout::Pointer& pointer);

/// The pointer of element 0 of a meta value: none for "__empty__" or an
/// empty nested tuple. The element views a tuple that passed IsValid; a
/// missing field throws the tuple iterator's std::out_of_range.
std::optional<ObjectLayout::Pointer> ParseLayoutPointer(const TupleElement& element);
/// The same for the pointer tuple itself: none for zero bytes.
std::optional<ObjectLayout::Pointer> ParseLayoutPointer(const ConstTuple& tuple);
