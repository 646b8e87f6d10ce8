// One change to a file's metadata, as the data path describes it when it
// writes, truncates or touches a file. It travels with the written blocks as
// the block attribute "metadata" in its serialized form:
//   tuple, plain encoding:
//     0  u64   all ones (written, never read)
//     1  blob  24 bytes: blockSize, createTime, updateTime, each u64 little-endian
//     2  u64   fileSize            (absent in older records: fileSize = blockSize)
//     3  tuple (u64 lastAccessDay) (absent in older records: the default tiering)
// The truncate flag never travels: a truncating change is applied where it is
// made.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Metadata/KvHelpers/KvTypes.h"

/// A plain value, copied freely; any thread.
class FileMetadataOperation {
 public:
  /// Both times are one reading of the system clock; sizes 0, default tiering.
  FileMetadataOperation();
  /// Note the order of the times: creation first.
  FileMetadataOperation(uint64_t createTime, uint64_t updateTime, uint64_t blockSize, uint64_t fileSize,
                        const TieringData& tiering);
  /// Decodes a serialized record, which comes from outside. Bytes that are no
  /// tuple, or an element 1 of other than 24 bytes, throw
  /// KeyValueParseException; a record of fewer than two elements or an empty
  /// tiering tuple throws the tuple iterator's std::out_of_range.
  explicit FileMetadataOperation(const std::string& serialized);

  /// The serialized form above. A record whose truncate flag is set throws
  /// AssertionFailedException.
  std::string Serialize() const;

  /// Every field but the truncate flag.
  friend bool operator==(const FileMetadataOperation& a, const FileMetadataOperation& b) noexcept;

  /// Nanoseconds since the Unix epoch (system clock).
  uint64_t updateTime = 0;
  uint64_t createTime = 0;
  /// The size the block layer keeps: from the written range or the current size.
  uint64_t blockSize = 0;
  /// The file's size as the change leaves it.
  uint64_t fileSize = 0;
  TieringData tiering;
  /// The change sets the size even when it is smaller than the stored one.
  bool truncate = false;
};

/// "FileMetadataOperation(updateTime=1, createTime=2, blockSize=3, fileSize=4,
/// truncate=0, TieringData(lastAccessDay=5))".
std::ostream& operator<<(std::ostream& stream, const FileMetadataOperation& operation);
