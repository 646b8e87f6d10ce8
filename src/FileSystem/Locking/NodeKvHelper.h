// The keys of a file node's metadata records that the file-locking service
// looks at: the node record, the parent links, and the whole node.
//   node record     [u8 2, V file, u8 20]
//   link records    [u8 2, V file, u8 25, ...]
//   parent links    [u8 2, V file, u8 30, ...]
//   the whole node  [u8 2, V file, ...]
#pragma once

#include <cstdint>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"

// In a namespace of its own: the file-system metadata records have a
// NodeKvHelper of their own, and a process that links both (the hub serves
// file locking and the file-system procedures) must not get two definitions
// of one class name.
namespace FileLockingKeys {

/// Stateless; any thread.
class NodeKvHelper {
 public:
  static constexpr uint8_t kNodeKind = 2;
  static constexpr uint8_t kNodeRecordKind = 20;
  static constexpr uint8_t kLinkRecordKind = 25;
  static constexpr uint8_t kParentLinkKind = 30;

  virtual ~NodeKvHelper() = default;

  /// The node record's key.
  virtual Tuple MakeKind20Key(const FileId& file) const;
  /// From the first to the last possible parent-link key of the node.
  virtual MutableBufferPair MakeParentLinkRange(const FileId& file) const;
  /// From the first to the last possible link-record key of the node.
  virtual MutableBufferPair MakeLinkRecordRange(const FileId& file) const;
  /// From the first to the last possible key of any record of the node.
  virtual MutableBufferPair MakeNodeRange(const FileId& file) const;
};

}  // namespace FileLockingKeys
