// File-metadata records of kelsum versions below V4:
//   global  (u8 131, Version id)                 -> 24 bare bytes
//   local   (u8 133, u32 node index, Version id) -> the same
// The value is no tuple but the block itself: size, creation time and update
// time, each a u64 little-endian, at offsets 0, 8 and 16, as every client of
// the format writes it; the key stack of these formats carries values as the
// bytes written. The format keeps no tiering data (it reads back as zero)
// and no index of local records: a node's local records are one key range
// of their own.
#pragma once

#include <cstdint>
#include <functional>

#include "Metadata/KvHelpers/FileMetadataKvHelper.h"

namespace V3 {

/// Stateless; any thread.
class FileMetadataKvHelper final : public FileMetadataKvHelperBase {
 public:
  static constexpr uint8_t kGlobalPrefix = 131;
  static constexpr uint8_t kLocalPrefix = 133;
  static constexpr uint64_t kValueSize = 24;

  FileMetadataKvHelper() = default;
  ~FileMetadataKvHelper() override;

  /// (131, id).
  Tuple MakeMetadataKey(const FileId& id) const override;
  /// Every global record: (131, "__min__") .. (131, "__max__").
  MutableBufferPair MakeAllNodesRange() const override;
  /// (133, index, id).
  Tuple MakeLocalMetadataKey(uint32_t nodeIndex, const FileId& id) const override;
  /// The node's local records themselves: (133, index) closed by "__min__"
  /// and by "__max__".
  MutableBufferPair MakeLocalMetadataIndexRange(uint32_t nodeIndex) const override;
  /// Both throw NotImplementedException: the format has no index.
  KeyValue CreateLocalMetadataIndex(const ConstKeyValue& record) const override;
  Tuple LocalMetadataKeyFromIndex(const ConstTuple& indexKey) const override;
  /// Element 1 of a global key, element 2 of a local one; other keys throw
  /// KeyValueParseException.
  FileId GetNodeId(const ConstTuple& key) const override;
  /// Element 0 is 131.
  bool IsMetadataKey(const ConstTuple& key) const override;
  /// Element 0 is 131 and exactly two elements.
  bool IsGlobalMetadataKey(const ConstTuple& key) const override;
  /// Element 0 is 133 and more than two elements.
  bool IsLocalMetadataKey(const ConstTuple& key) const override;
  /// The global records' keys (the file-node conflict strategy's filter).
  std::function<bool(const ConstTuple&)> GetMetadataNotificationFilter() const override;
  /// The 24 bare bytes; the tiering data is dropped.
  Tuple MakeFileMetadataValue(const FileMetadata& metadata) const override;
  /// The first 24 bytes of the value; tiering data zero. A record that
  /// earlier builds of this client wrote, the block as the one byte-string
  /// element of a tuple (never 24 bytes long), is read from that element. A
  /// value shorter than 24 bytes throws KeyValueParseException.
  FileMetadata ParseFileMetadata(const ConstTuple& value) const override;
};

}  // namespace V3
