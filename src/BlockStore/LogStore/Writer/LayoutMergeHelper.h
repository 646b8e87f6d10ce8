// Two layouts of one file that grew apart from one layout, as one layout
// again: two nodes wrote the file side by side (under locks of different
// byte ranges), or a remote change of the file's root came in while writes of
// this node were still being committed on top of the root it replaced.
//
// Every write of a file makes its root's version one above the version of
// the root it was made on, and gives the pointer of each block it writes that
// version. A block that only one side wrote since the layout both grew from
// therefore has a later version on that side than on the other, where it is
// still the common layout's: block by block, the later write wins, and every
// block that only one side changed keeps that side's data. A block both sides
// wrote keeps one side's (the later write's), or the second side's where the
// caller asks, when it writes its own bytes of the block again on top.
// Truncations are not seen: a block one side cut off and the other still has
// is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"
#include "ObjectLayout/Pointers.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace BlockStore {

/// Static operations on a Context; on the log store's actor.
class LayoutMergeHelper {
 public:
  /// The root of the merged layout of `first` and `second`, version one
  /// above both; on equal versions of a block `first`'s pointer wins, and
  /// in a block of `secondKept` (ascending, disjoint) that the two hold
  /// apart `second`'s pointer wins whatever the versions where another node
  /// wrote it, since `base` (the root the first side's writes began on; nil
  /// when not known) when the base has the block. The
  /// descriptors that differ from both sides are prepared in `context` (the
  /// new descriptor-only object `context->physId`, serialised with
  /// LayoutCommonHelper::SerializeObject); none when the two are one layout,
  /// whose root is answered. Nothing for roots that are not both block trees
  /// or single blocks (a nil or empty root, a base pointer file):
  /// there is nothing to merge block by block. Descriptors that cannot be
  /// read throw BrokenLayoutException. `secondOverFirst`, when given with
  /// a base and `secondKept`, gets the blocks whose merged copy is the
  /// second side's though the first side wrote them since the base: their
  /// first side's bytes are not in the merge.
  static std::optional<ObjectLayout::Pointer> Merge(const ObjectLayout::Pointer& first,
                                                    const ObjectLayout::Pointer& second,
                                                    const std::vector<BlockInterval>& secondKept,
                                                    const ObjectLayout::Pointer& base, Context* context,
                                                    ObjectStoreRetryStrategy retry,
                                                    std::vector<uint32_t>* secondOverFirst = nullptr);
  /// The data blocks, ascending, whose pointers `first` and `second` hold
  /// apart (a block only one of them holds among them): the blocks one of
  /// two layouts grown from the other changed since. A nil or empty root
  /// holds no block. Nothing for a root that is neither (a base pointer
  /// file): what it holds is not known block by block. Descriptors that
  /// cannot be read throw BrokenLayoutException.
  static std::optional<std::vector<uint32_t>> BlocksApart(const ObjectLayout::Pointer& first,
                                                          const ObjectLayout::Pointer& second, Context* context,
                                                          ObjectStoreRetryStrategy retry);
  /// One layout: the same object, type, both 32-bit fields and version.
  static bool SameLayout(const ObjectLayout::Pointer& a, const ObjectLayout::Pointer& b);
};

}  // namespace BlockStore
