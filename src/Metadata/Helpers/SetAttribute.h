// The byte work of setting and reading extended attributes: the value of an
// attribute record built from the bytes a caller writes at a position (kept
// in the record, or in a data stream when the writer asks for one), a stored
// value read back from a position within a bound, and the write batch of one
// set or remove.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/KvHelpers/KvTypes.h"

/// Bits of the flags of a read: never return more bytes than the caller's
/// buffer holds.
inline constexpr uint32_t kAttrReadBounded = 1u << 0;
/// Bits of the flags of a set: the attribute must not exist yet; it must
/// exist already; write the bytes into the existing value.
inline constexpr uint32_t kAttrSetCreate = 1u << 0;
inline constexpr uint32_t kAttrSetReplace = 1u << 1;
inline constexpr uint32_t kAttrSetMerge = 1u << 2;

/// The store's batch of one set or remove call, owned by that call.
class AttributeWriteBatch {
 public:
  explicit AttributeWriteBatch(std::shared_ptr<TupleWriteBatch> batch) noexcept : batch_(std::move(batch)) {}

  void Put(const ConstTuple& key, const ConstTuple& value) { batch_->Put(key, value); }
  void Delete(const ConstTuple& key) { batch_->Delete(key); }
  size_t Size() { return batch_->GetSize(); }
  /// Hands the batch to the store that made it.
  void Commit(TupleKeyStore& store) { store.Commit(batch_); }

 private:
  std::shared_ptr<TupleWriteBatch> batch_;
};

/// The request of one set call. Holds references to the helper and the
/// writer, which outlive it; used on the caller's thread only.
class SetAttributeHelper {
 public:
  struct Interface {
    const FileAttributeKvHelperWrapperBase* helper = nullptr;
    DataStreamWriterBase* writer = nullptr;

    /// Both present, else InvalidConfigException "Invalid configuration.".
    void Validate() const;
  };

  /// Validates the interface; the merge flag is bit 2 of the flags.
  SetAttributeHelper(const LinkId& link, const FileId& entry, std::string name, AttributeVisibility visibility,
                     uint32_t flags, uint64_t position, std::optional<std::string> hint, Interface interface);

  /// The record key of the entry's attribute under the visibility.
  Tuple MakeKey(AttributeVisibility visibility) const;
  /// The record value after writing `bytes` at the position into `existing`
  /// (empty bytes: no attribute yet). With merge the bytes outside the
  /// written range keep their contents and a gap before the position is
  /// zero-filled; without, the existing bytes are dropped and the position is
  /// preceded by zeros. Throws InvalidArgumentException when the position and
  /// the size together pass 2^64 - 1.
  Tuple MakeValue(MemRange bytes, const AttributeValue& existing) const;

  const LinkId& GetLinkId() const noexcept { return link_; }
  const FileId& GetEntryId() const noexcept { return entry_; }
  const std::string& GetName() const noexcept { return name_; }
  AttributeVisibility GetVisibility() const noexcept { return visibility_; }
  uint32_t GetFlags() const noexcept { return flags_; }
  uint64_t GetPosition() const noexcept { return position_; }
  const std::optional<std::string>& GetHint() const noexcept { return hint_; }
  bool IsMerge() const noexcept { return merge_; }

 private:
  bool UseDataStream(uint64_t totalSize, const AttributeValue& existing) const;
  MutableBuffer Merge(MemRange bytes, const MutableBuffer& existing) const;

  LinkId link_;
  FileId entry_;
  std::string name_;
  AttributeVisibility visibility_;
  uint32_t flags_;
  uint64_t position_;
  std::optional<std::string> hint_;
  Interface interface_;
  bool merge_;
};

/// Fills `out` from a decoded value, from `position` on: a stream through the
/// reader; bytes at position 0 without the bounded flag by taking them over
/// without a copy; otherwise the rest of the value from the position (no
/// more than `out` holds when bounded) copied to the start of `out`, which
/// grows to that count when smaller and keeps its size when larger. A
/// position at or past the end leaves `out` empty.
void ReadValue(DataStreamReaderBase& reader, uint32_t flags, uint64_t position, AttributeValue&& value,
               MutableBuffer* out);
