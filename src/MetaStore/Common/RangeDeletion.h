// How the deletion of a key range travels with its transaction. The client
// that deletes a range cannot name every key in it (it holds only what it
// cached), so its transaction carries, besides the deletions of the keys it
// holds, the deletion of one application key that names the range; the hub
// replaces that key by deletions of every live key it holds in the range.
#pragma once

#include <optional>

#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"

namespace RangeDeletion {

/// The index-1 key that names the range: the plain key ("RangeDeletion",
/// begin, end), both ends their plain keys' encoded bytes as memory ranges.
/// No application key has a string as element 0 beside it, and no range
/// of plain keys of another kind reaches it.
BoxedKey MakeKey(const BoxedRange& range);
/// The index-1 range that the key names; none for every other key, also a
/// malformed one or one whose ends cannot be ordered. Never throws.
std::optional<BoxedRange> RangeOf(const ConstBoxedKey& key);

}  // namespace RangeDeletion
