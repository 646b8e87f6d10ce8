// The value records of the file store: byte and block intervals of a file,
// the blocks a read or write carries, and the options a caller gives a read
// or write.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "BlockStore/Common/BlockBuffer.h"

namespace FileStore {

/// The bytes [begin, end) of a file; {0, 0} is the empty interval.
struct OffsetInterval {
  uint64_t begin = 0;
  uint64_t end = 0;

  uint64_t Size() const { return end - begin; }
  friend bool operator==(const OffsetInterval&, const OffsetInterval&) = default;
};

/// The blocks [first, end) of a file; empty when first equals end.
struct BlockInterval {
  uint32_t first = 0;
  uint32_t end = 0;

  bool IsEmpty() const { return first == end; }
  friend bool operator==(const BlockInterval&, const BlockInterval&) = default;
};

/// A moved-out block carries index 0xFFFFFFFF.
using BlockVector = std::vector<BlockStore::Block>;
/// Not owning, in ascending block index.
using BlockConstPointerVector = std::vector<const BlockStore::Block*>;
/// Shared, never written again, in ascending block index.
using SharedBlockVector = std::vector<std::shared_ptr<const BlockStore::Block>>;

enum class RequestOption : uint32_t {
  None = 0,
  /// Keep the data pinned in the data cache.
  Pin = 2,
  /// The file is external: its content arrives plain from where it lies.
  PlainContent = 4,
};

/// A set of RequestOption bits; a single option converts to it.
class RequestOptions {
 public:
  RequestOptions() = default;
  // Implicit: a caller's single option is the set of that one bit.
  RequestOptions(RequestOption option)
      : bits_(static_cast<uint32_t>(option)) {}  // NOLINT(google-explicit-constructor)

  bool Has(RequestOption option) const { return (bits_ & static_cast<uint32_t>(option)) != 0; }
  bool IsEmpty() const { return bits_ == 0; }
  void Clear() { bits_ = 0; }
  uint32_t Bits() const { return bits_; }

  friend bool operator==(const RequestOptions&, const RequestOptions&) = default;

 private:
  uint32_t bits_ = 0;
};

/// {offset, min(fileSize, offset + length)} when the offset lies inside the
/// file, else {0, 0}: reads never reach past the end of the file.
OffsetInterval ClipInterval(uint64_t offset, uint64_t fileSize, uint64_t length);

/// One pointer per block, in the same order.
BlockConstPointerVector ToBlockPointers(const BlockVector& blocks);

}  // namespace FileStore
