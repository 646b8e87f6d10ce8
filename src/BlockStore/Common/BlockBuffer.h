// The records every block stage of the data path passes around: a block (the
// index of a fixed-size piece of a file and its buffer), the pooled block
// buffer with its 1024-byte aux area ahead of the data, and the id of the
// object a block belongs to.
//
// A buffer may also borrow the bytes of a write (Borrow) on their way to the
// stage that first transforms them, so that they are read where the writer
// left them instead of being copied into a block first.
//
// Block buffers are never freed on the hot path: every allocation has one
// size (the block data size plus the aux area), and released storage goes to
// a small cache of the releasing thread, in front of a process-wide lock-free
// stack, from which the next allocation is served, most recently released
// first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"

class FileMetadataOperation;

namespace BlockStore {

/// A block's attribute map, as it travels in the aux area: text keys in
/// byte-wise order, each once, with text values.
using AuxData = std::map<std::string, std::string>;

/// Three views over one pooled allocation: the buffer itself is the data
/// view (raw + 1024, data size), beside it the aux view (raw, 1024) and the
/// raw view (raw, data size + 1024). Unallocated: all three null and empty.
/// One holder at a time; not synchronised. Copies make new allocations.
///
/// A borrowed buffer (Borrow) has pooled storage for its aux area only; its
/// data view is the lender's bytes. It is read-only: every operation that
/// would change its data, or hand out its raw view, first copies the bytes
/// into its own storage (Own). Nothing may write through Data() while it is
/// borrowed.
class BlockBuffer : public BasicMutableBuffer {
 public:
  static constexpr size_t kAuxBufferSize = 1024;

  static size_t AuxBufferSize() { return kAuxBufferSize; }
  /// The capacity of every buffer's data area; 0 until set.
  static size_t BlockDataSize();
  static size_t RawBufferSize() { return BlockDataSize() + kAuxBufferSize; }
  /// Set once at file-system start, before blocks flow. Idle storage of
  /// another size is not handed out again.
  static void SetBlockDataSize(size_t size);
  /// Frees every idle allocation, then sets the block data size to 0.
  static void ReleasePooledBuffers();
  /// Taken by each kelsum client of the process for as long as it runs:
  /// sets the block data size when no other holder runs, and accepts the
  /// size the others hold; InvalidStateException for another size, which
  /// the pooled buffers of the running clients could not serve.
  static void HoldBlockDataSize(size_t size);
  /// Gives back one hold (none when `held` is false); once no holder is
  /// left, ReleasePooledBuffers. A client that stops leaves the others of
  /// the process their block size.
  static void LetGoOfBlockDataSize(bool held);
  /// InvalidArgumentException "Requested size is larger than the block data
  /// size" (block data size, requested size). auxSize is not examined.
  static void ValidateSize(size_t dataSize, size_t auxSize);
  /// Buffers handed out and not yet released; idle allocations in the pool.
  static uint32_t InUseCount();
  static uint32_t IdleCount();

  BlockBuffer() = default;
  /// Allocated with that data size (SetBufferSize).
  explicit BlockBuffer(size_t dataSize);
  /// Assign(data, aux).
  BlockBuffer(const MemRange& data, const MemRange& aux);
  /// The string's bytes as data, no aux content.
  explicit BlockBuffer(const std::string& data);
  BlockBuffer(const BlockBuffer& other);
  BlockBuffer(BlockBuffer&& other) noexcept;
  BlockBuffer& operator=(const BlockBuffer& other);
  BlockBuffer& operator=(BlockBuffer&& other) noexcept;
  ~BlockBuffer() override;

  /// A buffer whose data view is `data` itself and whose aux area, of
  /// pooled storage, is zeroed; unallocated for empty data. Its holder must
  /// Own it, or replace it, before the lender may change or free the bytes:
  /// the block stages hand a write's blocks on only inside the write's call,
  /// and the crypto store passes none on borrowed. ValidateSize's exception
  /// for data beyond the block data size.
  static BlockBuffer Borrow(MemRange data);

  bool IsAllocated() const { return raw_.Data() != nullptr; }
  /// The data view is still the lender's bytes.
  bool IsBorrowed() const { return IsAllocated() && Data() != raw_.Data() + kAuxBufferSize; }
  /// Copies borrowed bytes into the buffer's own storage; nothing for a
  /// buffer that owns its bytes.
  void Own();

  /// Makes the raw view rawSize bytes (data size rawSize - 1024) and returns
  /// it. InvalidArgumentException "Requested size is smaller than the block
  /// aux buffer size" below 1024; otherwise as SetBufferSize.
  BasicMutableBuffer& AllocateRawBuffer(size_t rawSize);
  BasicMutableBuffer& GetAuxBuffer() { return aux_; }
  const BasicMutableBuffer& GetAuxBuffer() const { return aux_; }
  /// Owns a borrowed buffer's bytes first: the raw view is one run of bytes.
  BasicMutableBuffer& GetRawBuffer() {
    Own();
    return raw_;
  }
  /// AssertionFailedException for a borrowed buffer, which has no raw view.
  const BasicMutableBuffer& GetRawBuffer() const {
    if (IsBorrowed()) {
      ThrowNoRawView();
    }
    return raw_;
  }
  /// Zeroes the aux area and returns its view.
  BasicMutableBuffer& ResetAuxBuffer();

  /// Allocates when unallocated (the aux area of new storage is zeroed, the
  /// data area is not), else changes the data size in place.
  void SetBufferSize(uint64_t size) override;
  /// SetBufferSize; bytes newly exposed by growing read as zero.
  void Resize(uint64_t size) override;
  /// Copies into the data area, growing it; a gap between the old end and
  /// the offset reads as zero.
  MemRange Copy(MemRange source, uint64_t offset = 0, uint64_t length = 0) override;
  /// The base's, on bytes of this buffer's own.
  MemRange Fill(int value, uint64_t offset = 0, uint64_t length = 0) override;
  char* At(uint64_t index) override;
  using BasicMutableBuffer::At;
  /// Zeroes length bytes of the data area from offset (0: up to the block
  /// data size); nothing when the range ends beyond the block data size.
  void ZeroData(size_t offset, size_t length);
  void ClearAuxBuffer();

  /// Releases when both ranges are empty; else sizes the data area to the
  /// data, copies the aux bytes to the start of the aux area (the rest
  /// keeps its content) and the data into the data area.
  void Assign(const MemRange& data, const MemRange& aux);
  /// Returns true when it took new storage.
  bool AllocateOrResize(size_t size);
  void Release() noexcept;
  /// Release: a buffer never forgets storage it still holds.
  void Reset() override { Release(); }
  /// Takes other's storage; other becomes unallocated.
  void TakeStorage(BlockBuffer& other) noexcept;
  /// No effect when other's data view is this one's; else TakeStorage.
  void MoveAssign(BlockBuffer& other) noexcept;

  /// Same aux and data bytes (two unallocated buffers are equal).
  friend bool operator==(const BlockBuffer& a, const BlockBuffer& b);

 private:
  void Alloc(size_t size);
  /// The data view is `data`, or the data area of `raw` when null.
  void SetViews(char* raw, size_t dataSize, char* data = nullptr) noexcept;
  [[noreturn]] static void ThrowNoRawView();

  BasicMutableBuffer aux_;
  BasicMutableBuffer raw_;
};

/// A block of a file. Moving takes the buffer and leaves the source's index
/// 0xFFFFFFFF; copying copies the buffer into a new allocation.
struct Block {
  static constexpr uint32_t kMetadataBlockIndex = 0xFFFFFFFE;
  static constexpr uint32_t kMovedFromIndex = 0xFFFFFFFF;

  Block() = default;
  Block(uint32_t blockIndex, BlockBuffer&& blockBuffer) : index(blockIndex), buffer(std::move(blockBuffer)) {}
  Block(const Block&) = default;
  Block(Block&& other) noexcept : index(other.index), buffer(std::move(other.buffer)) {
    other.index = kMovedFromIndex;
  }
  Block& operator=(const Block&) = default;
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      index = other.index;
      buffer.MoveAssign(other.buffer);
      other.index = kMovedFromIndex;
    }
    return *this;
  }

  /// The map in the aux area; empty for an unallocated buffer or an area
  /// without the signature. Throws what AuxDataHelper::Deserialize throws.
  AuxData ParseAuxAttributes() const;
  /// Replaces the aux area's content with the map, allocating an empty
  /// buffer when there is none. A map that does not fit the area is refused
  /// with std::out_of_range "This buffer cannot be expanded!" before the
  /// area is touched: the attributes it holds (a cipher's "iv" and "tag")
  /// stay.
  void WriteAuxAttributes(const AuxData& attributes);
  bool HasMetadataAttribute() const;
  /// False, `operation` untouched, when there is no "metadata" attribute.
  bool GetMetadataAttribute(FileMetadataOperation* operation) const;
  /// Sets "metadata" to the serialised change; the other attributes stay.
  void SetMetadataAttribute(const FileMetadataOperation& operation);
  /// False, nothing written, when there is no "metadata" attribute.
  bool RemoveMetadataAttribute();

  uint32_t index = 0;
  BlockBuffer buffer;
};

/// The object a block belongs to: a file, live or seen in a snapshot.
struct ExtendedObjectId {
  static constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;

  ExtendedObjectId() = default;
  explicit ExtendedObjectId(const FileId& id) : objectId(id) {}
  ExtendedObjectId(const FileId& id, uint32_t snapshot) : objectId(id), snapshotId(snapshot) {}

  bool IsNil() const { return objectId.IsNil() && snapshotId == kNoSnapshot; }
  bool HasSnapshot() const { return snapshotId != kNoSnapshot; }
  /// The live file `id`.
  bool RefersTo(const FileId& id) const { return objectId == id && snapshotId == kNoSnapshot; }
  /// "(<file id>)" or "(<file id>, snap<n>)".
  std::ostream& ToStream(std::ostream& stream) const;

  friend bool operator==(const ExtendedObjectId&, const ExtendedObjectId&) = default;
  /// By file id, then snapshot id.
  friend auto operator<=>(const ExtendedObjectId& a, const ExtendedObjectId& b) {
    if (const auto order = a.objectId <=> b.objectId; order != 0) {
      return order;
    }
    return a.snapshotId <=> b.snapshotId;
  }

  FileId objectId;
  uint32_t snapshotId = kNoSnapshot;
};

std::ostream& operator<<(std::ostream& stream, const ExtendedObjectId& id);

struct ExtendedObjectIdHash {
  size_t operator()(const ExtendedObjectId& id) const noexcept;
};

}  // namespace BlockStore

template <>
struct std::hash<BlockStore::ExtendedObjectId> : BlockStore::ExtendedObjectIdHash {};
