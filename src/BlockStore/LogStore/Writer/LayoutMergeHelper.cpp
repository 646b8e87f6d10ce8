#include "BlockStore/LogStore/Writer/LayoutMergeHelper.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace BlockStore {

// The helpers of this file are named apart from those of the other layout
// writers, which share its translation unit in a unity build.
namespace merging {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

constexpr uint32_t kHeaderSize = 32;

bool IsTree(const Pointer& pointer) { return pointer.type == Pointer::Data || pointer.type == Pointer::Descriptor; }

/// The same stored bytes or descriptor; versions of pointers inside
/// descriptors may differ in no other way.
bool SameTarget(const Pointer& a, const Pointer& b) {
  return a.physId == b.physId && a.type == b.type && a.data.offset == b.data.offset && a.data.size == b.data.size;
}

/// A descriptor of one side, with the pointer it is stored under (none for
/// one that stands in for a single-block root).
struct Node {
  Descriptor descriptor;
  Pointer stored;
};

class Merger {
 public:
  Merger(const std::vector<BlockInterval>& secondKept, std::vector<uint32_t>* secondOverFirst, Context* context,
         ObjectStoreRetryStrategy retry)
      : secondKept_(secondKept), secondOverFirst_(secondOverFirst), context_(context), retry_(retry) {}

  /// The node of `base` (a root) at the level and start, when the base
  /// reaches that far; none when it is no block tree or lies above.
  std::optional<Node> OpenBase(const Pointer& pointer, uint8_t level, uint32_t start) {
    if (!IsTree(pointer)) {
      return std::nullopt;
    }
    if (pointer.type == Pointer::Descriptor) {
      const Descriptor descriptor = LayoutCommonHelper::GetDescriptor(pointer, context_, retry_);
      const bool lifted = descriptor.Level() < level && start == 0 && descriptor.StartBlockId() == 0;
      const bool matches = descriptor.Level() == level && descriptor.StartBlockId() == start;
      if (descriptor.IsEmpty() || !(lifted || matches)) {
        return std::nullopt;
      }
    } else if (start != 0) {
      return std::nullopt;
    }
    return Open(pointer, level, start);
  }

  /// The side's descriptor at `level` covering `start`: a single-block
  /// root stands in as a level-1 descriptor, and a descriptor of a lower
  /// level (a level that root growth skipped) as one level up whose first
  /// slot leads to it.
  Node Open(const Pointer& pointer, uint8_t level, uint32_t start) {
    Node node;
    if (pointer.type == Pointer::Data) {
      node.descriptor = Descriptor(1, context_->logicalId, 0);
      node.descriptor.SetPointer(0, pointer);
    } else {
      node.descriptor = LayoutCommonHelper::GetDescriptor(pointer, context_, retry_);
      if (node.descriptor.IsEmpty()) {
        Broken(pointer);
      }
      node.stored = pointer;
      node.stored.ver = Version();
    }
    if (node.descriptor.Level() < level) {
      if (start != 0 || node.descriptor.StartBlockId() != 0) {
        Broken(pointer);
      }
      Descriptor up(level, context_->logicalId, 0);
      up.Append(PointerTo(node));
      node = Node{std::move(up), Pointer()};
    }
    if (node.descriptor.Level() != level || node.descriptor.StartBlockId() != start) {
      Broken(pointer);
    }
    return node;
  }

  static uint8_t LevelOf(const Node& node) { return node.descriptor.Level(); }

  /// Two descriptors of one level and start, merged: the pointer to the
  /// result (one of them when they are one). `base`, when known, is the
  /// layout the first side's writes began on, at the same level and start.
  Pointer Merge(const Node& a, const Node& b, const std::optional<Node>& base) {
    if (a.stored.type != Pointer::Uninitialized && SameTarget(a.stored, b.stored)) {
      return a.stored;
    }
    const uint8_t level = a.descriptor.Level();
    const uint32_t start = a.descriptor.StartBlockId();
    Descriptor merged(level, context_->logicalId, start);
    const size_t count = std::max(a.descriptor.PointerCount(), b.descriptor.PointerCount());
    for (size_t slot = 0; slot < count; ++slot) {
      const auto index = static_cast<uint16_t>(slot);
      const Pointer ours = a.descriptor.GetPointer(index);
      const Pointer theirs = b.descriptor.GetPointer(index);
      Pointer kept;
      if (theirs.type == Pointer::Uninitialized || SameTarget(ours, theirs)) {
        kept = ours;
      } else if (ours.type == Pointer::Uninitialized) {
        kept = theirs;
      } else if (level == 1) {
        const bool later = theirs.ver.GetCounter() > ours.ver.GetCounter();
        const Pointer common = base ? base->descriptor.GetPointer(index) : Pointer();
        const uint32_t block = start + static_cast<uint32_t>(slot);
        kept = later || SecondKept(block, theirs, common) ? theirs : ours;
        if (secondOverFirst_ != nullptr && base && SameTarget(kept, theirs) &&
            (common.type == Pointer::Uninitialized || !SameTarget(common, ours))) {
          secondOverFirst_->push_back(block);
        }
      } else {
        const uint32_t granularity = Descriptor::CalculatePointerGranularity(level);
        const uint32_t childStart = start + static_cast<uint32_t>(slot) * granularity;
        const auto childLevel = static_cast<uint8_t>(level - 1);
        std::optional<Node> childBase;
        if (base) {
          childBase = OpenBase(base->descriptor.GetPointer(index), childLevel, childStart);
        }
        kept = Merge(Open(ours, childLevel, childStart), Open(theirs, childLevel, childStart), childBase);
      }
      if (kept.type != Pointer::Uninitialized) {
        merged.SetPointer(index, kept);
      }
    }
    return Emit(merged);
  }

  /// Appends to `blocks` those the two nodes (one level and start) hold
  /// apart, ascending.
  void Apart(const Node& a, const Node& b, std::vector<uint32_t>* blocks) {
    if (a.stored.type != Pointer::Uninitialized && SameTarget(a.stored, b.stored)) {
      return;
    }
    const uint8_t level = a.descriptor.Level();
    const uint32_t start = a.descriptor.StartBlockId();
    const size_t count = std::max(a.descriptor.PointerCount(), b.descriptor.PointerCount());
    for (size_t slot = 0; slot < count; ++slot) {
      const auto index = static_cast<uint16_t>(slot);
      const Pointer first = a.descriptor.GetPointer(index);
      const Pointer second = b.descriptor.GetPointer(index);
      const bool firstHolds = first.type != Pointer::Uninitialized;
      const bool secondHolds = second.type != Pointer::Uninitialized;
      if ((!firstHolds && !secondHolds) || (firstHolds && secondHolds && SameTarget(first, second))) {
        continue;
      }
      const uint32_t granularity = level == 1 ? 1 : Descriptor::CalculatePointerGranularity(level);
      const uint32_t childStart = start + static_cast<uint32_t>(slot) * granularity;
      if (level == 1) {
        blocks->push_back(childStart);
      } else if (!firstHolds || !secondHolds) {
        Held(Open(firstHolds ? first : second, static_cast<uint8_t>(level - 1), childStart), blocks);
      } else {
        const auto childLevel = static_cast<uint8_t>(level - 1);
        Apart(Open(first, childLevel, childStart), Open(second, childLevel, childStart), blocks);
      }
    }
  }

  /// Appends to `blocks` every block the node holds, ascending.
  void Held(const Node& node, std::vector<uint32_t>* blocks) {
    const uint8_t level = node.descriptor.Level();
    const uint32_t start = node.descriptor.StartBlockId();
    for (size_t slot = 0; slot < node.descriptor.PointerCount(); ++slot) {
      const Pointer pointer = node.descriptor.GetPointer(static_cast<uint16_t>(slot));
      if (pointer.type == Pointer::Uninitialized) {
        continue;
      }
      if (level == 1) {
        blocks->push_back(start + static_cast<uint32_t>(slot));
      } else {
        const uint32_t childStart =
            start + static_cast<uint32_t>(slot) * Descriptor::CalculatePointerGranularity(level);
        Held(Open(pointer, static_cast<uint8_t>(level - 1), childStart), blocks);
      }
    }
  }

  /// The pointer a parent keeps for the node; a stand-in is stored first.
  Pointer PointerTo(const Node& node) {
    return node.stored.type != Pointer::Uninitialized ? node.stored : Emit(node.descriptor);
  }

 private:
  /// Whether the second side's copy of a block the two hold apart is kept
  /// as the caller asked: the block is one of `secondKept`, and the second
  /// side wrote it (another node than this one, since the base when known).
  bool SecondKept(uint32_t block, const Pointer& second, const Pointer& common) const {
    const auto after = std::upper_bound(secondKept_.begin(), secondKept_.end(), block,
                                        [](uint32_t id, const BlockInterval& range) { return id < range.first; });
    if (after == secondKept_.begin() || block >= std::prev(after)->end) {
      return false;
    }
    return second.ver.GetNodeId() != context_->managerContext->nodeId &&
           (common.type == Pointer::Uninitialized || !SameTarget(common, second));
  }

  Pointer Emit(const Descriptor& descriptor) {
    const auto index = boost::numeric_cast<uint16_t>(context_->descriptors.size());
    context_->descriptors.push_back(descriptor);
    return Pointer::MakeDescriptor(context_->physId, {index, 0}, Version());
  }

  [[noreturn]] void Broken(const Pointer& pointer) const {
    ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context_->managerContext->opId,
                "logicalId=", static_cast<const Version&>(context_->logicalId), "pointer=", pointer);
  }

  const std::vector<BlockInterval>& secondKept_;
  std::vector<uint32_t>* secondOverFirst_;
  Context* context_;
  ObjectStoreRetryStrategy retry_;
};

uint8_t RootLevel(const Pointer& root, Context* context, ObjectStoreRetryStrategy retry) {
  if (root.type == Pointer::Data) {
    return 1;
  }
  return LayoutCommonHelper::GetDescriptor(root, context, retry).Level();
}

}  // namespace merging

using merging::Merger;
using ObjectLayout::Pointer;

std::optional<std::vector<uint32_t>> LayoutMergeHelper::BlocksApart(const Pointer& first, const Pointer& second,
                                                                    Context* context,
                                                                    ObjectStoreRetryStrategy retry) {
  const auto empty = [](const Pointer& root) {
    return root.type == Pointer::Uninitialized || root.type == Pointer::Nil;
  };
  if ((!empty(first) && !merging::IsTree(first)) || (!empty(second) && !merging::IsTree(second))) {
    return std::nullopt;
  }
  std::vector<uint32_t> blocks;
  if (empty(first) && empty(second)) {
    return blocks;
  }
  const std::vector<BlockInterval> none;
  Merger merger(none, nullptr, context, retry);
  if (empty(first) || empty(second)) {
    const Pointer& held = empty(first) ? second : first;
    merger.Held(merger.Open(held, merging::RootLevel(held, context, retry), 0), &blocks);
    return blocks;
  }
  const uint8_t level =
      std::max(merging::RootLevel(first, context, retry), merging::RootLevel(second, context, retry));
  merger.Apart(merger.Open(first, level, 0), merger.Open(second, level, 0), &blocks);
  return blocks;
}

bool LayoutMergeHelper::SameLayout(const Pointer& a, const Pointer& b) {
  return merging::SameTarget(a, b) && a.ver == b.ver;
}

std::optional<Pointer> LayoutMergeHelper::Merge(const Pointer& first, const Pointer& second,
                                                const std::vector<BlockInterval>& secondKept, const Pointer& base,
                                                Context* context, ObjectStoreRetryStrategy retry,
                                                std::vector<uint32_t>* secondOverFirst) {
  if (!merging::IsTree(first) || !merging::IsTree(second)) {
    return std::nullopt;
  }
  if (SameLayout(first, second)) {
    return first;
  }
  const Version version(context->managerContext->nodeId,
                        std::max(first.ver.GetCounter(), second.ver.GetCounter()) + 1);
  const uint8_t level =
      std::max(merging::RootLevel(first, context, retry), merging::RootLevel(second, context, retry));
  if (level == 0) {
    ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->managerContext->opId,
                "logicalId=", static_cast<const Version&>(context->logicalId), "pointer=", first);
  }
  Merger merger(secondKept, secondOverFirst, context, retry);
  std::optional<merging::Node> common;
  if (!secondKept.empty()) {
    common = merger.OpenBase(base, level, 0);
  }
  const Pointer top = merger.Merge(merger.Open(first, level, 0), merger.Open(second, level, 0), common);
  Pointer root;
  if (top.physId == context->physId) {
    uint64_t headerSize = merging::kHeaderSize;
    for (const ObjectLayout::Descriptor& descriptor : context->descriptors) {
      headerSize += descriptor.GetSerializedSize();
    }
    const auto header = boost::numeric_cast<uint32_t>(headerSize);
    LayoutCommonHelper::SetDescriptorHeaderSize(header, context);
    root = Pointer::MakeDescriptor(context->physId, {top.descr.index, header}, version);
    root.noData = true;
  } else {
    root = top;
    root.ver = version;
  }
  context->rootPointer = root;
  return root;
}

}  // namespace BlockStore
