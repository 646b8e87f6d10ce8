// Where the bytes of a file's blocks lie: a block's location in object
// storage, the layout of a file as the metadata keeps it, and the locations
// of the blocks of one read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "ObjectLayout/Pointers.h"

namespace BlockStore {

/// The location of one block. All zero with the nil version: a block
/// without data.
struct BlockLayout {
  uint32_t blockIndex = 0;
  /// The object holding the block; all zero when the block has no object
  /// of its own (holes, files behind a base pointer).
  boost::uuids::uuid physId{};
  /// Of the block's stored bytes within the object (within the external
  /// object for a base-pointer file).
  uint64_t offset = 0;
  uint64_t size = 0;
  Version version;

  friend bool operator==(const BlockLayout&, const BlockLayout&) = default;
};

/// A file's layout as the file-layout manager reads it.
struct LayoutInfo {
  std::optional<ObjectLayout::Pointer> rootPointer;
  /// Alternative 0: no base pointer.
  ObjectLayout::BasePointer basePointer;
  /// The file's size, for a file behind a base pointer.
  uint64_t fileSize = 0;
};

/// The layouts of one get request's blocks, in block order, with the file's
/// base pointer and size.
struct RequestLayout {
  std::vector<BlockLayout> layouts;
  ObjectLayout::BasePointer basePointer;
  uint64_t fileSize = 0;
};

}  // namespace BlockStore
