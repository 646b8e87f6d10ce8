// The merge of two layouts of one file that grew apart, which the log store
// serves to the file store's resolution of a conflict on the file's root:
// two nodes that wrote different blocks of the file each keep their blocks;
// and the blocks a commit made over another node's root left to that node.
#pragma once

#include <map>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"
#include "ObjectLayout/Pointers.h"

namespace BlockStore {

class LayoutMerging {
 public:
  virtual ~LayoutMerging() = default;
  /// The root of one layout holding, block by block, the later write of the
  /// two layouts (`ours` on a tie), in a new object stored before the answer;
  /// the empty pointer when the two cannot be merged block by block (a side
  /// that is no block tree). A block both sides hold apart that lies in
  /// `theirsKept` (ascending, disjoint) is theirs whatever its versions: the
  /// caller writes its own bytes of those blocks again on top.
  virtual ObjectLayout::Pointer MergeLayouts(const FileId& file, const ObjectLayout::Pointer& ours,
                                             const ObjectLayout::Pointer& theirs,
                                             const std::vector<BlockInterval>& theirsKept) = 0;
  /// The data blocks `to` holds apart from `from`, ascending and disjoint
  /// (those a layout grown from `from` changed since): every block ({0,
  /// 0xFFFFFFFF}) where what either holds is not known block by block (a
  /// base pointer file, a descriptor that cannot be read any more).
  virtual std::vector<BlockInterval> BlocksChanged(const FileId& file, const ObjectLayout::Pointer& from,
                                                   const ObjectLayout::Pointer& to) = 0;
  /// From the call on, a commit of this node's writes of a file made over a
  /// root another node stored meanwhile keeps that node's copy of each block
  /// both wrote since (not the later write's): the caller writes its own
  /// bytes of those blocks again on top, once it has taken them below.
  virtual void KeepTheirsWhereBothWrote() = 0;
  /// What the commits of a file's writes since the last call carried, from
  /// KeepTheirsWhereBothWrote on; each list ascending and disjoint.
  struct CommittedBlocks {
    /// The data blocks the commits wrote.
    std::vector<BlockInterval> written;
    /// Those of them whose commit kept the other node's copy.
    std::vector<BlockInterval> leftTheirs;
    /// For each written block that came from the data cache, the latest
    /// time of the page its bytes were read from: a write of the block
    /// that gave its page a later time came after, and none carried it.
    std::map<uint32_t, uint64_t> pageTimes;
    /// The root the first of the commits was made on.
    ObjectLayout::Pointer builtOn;
  };
  virtual CommittedBlocks TakeCommittedBlocks(const FileId& file) = 0;
};

}  // namespace BlockStore
