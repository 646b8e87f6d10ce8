// The file-data interface of the system: read a byte range of a file into a
// buffer, write a byte range, delete a file's data, move its end, set its
// update time, flush. The file-system actor calls it by message; the
// file-store actor serves it over the block pipeline and the in-memory file
// store over process memory.
#pragma once

#include <cstdint>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/SharedBytes.h"
#include "Common/FileId/FileId.h"
#include "FileStore/FileStoreTypes.h"
#include "Platform/SecureString.h"

namespace FileStore {

/// Served by an actor; every operation runs as a call of that actor and its
/// failures come back through the call's future. The key is the file's key,
/// handed on unchanged and never interpreted.
class FileStoreBase {
 public:
  /// The result of a write.
  enum PutOutcome : uint8_t {
    /// The write did not ask for pinning.
    NoPin = 0,
    /// Pinning was asked and the stages below pinned the written blocks.
    Pinned = 1,
    /// Pinning was asked and the stages below did not pin them.
    NotPinned = 2,
  };

  virtual ~FileStoreBase() = default;

  /// Reads up to the buffer's size from the offset into the caller's buffer;
  /// the result points into it and ends at the end of the file.
  virtual MemRange Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset, const SecureString& key,
                       const RequestOptions& options) = 0;
  /// The same read of up to `length` bytes, handed back as shared views of
  /// the bytes where they lie (zeros for holes), for the caller to copy on
  /// its own thread; it ends at the end of the file.
  virtual SharedBytes GetShared(const INodeId& id, uint64_t offset, uint64_t length, const SecureString& key,
                                const RequestOptions& options) = 0;
  /// Writes the data at the offset; a write of no bytes makes the offset the
  /// new size when it lies beyond the end.
  virtual PutOutcome Put(const INodeId& id, MemRange data, uint64_t offset, const SecureString& key,
                         const RequestOptions& options) = 0;
  virtual void Delete(const FileId& id) = 0;
  virtual void SetEndOfFile(const INodeId& id, uint64_t size, const SecureString& key) = 0;
  /// `time` is system-clock nanoseconds.
  virtual void SetUpdateTime(const INodeId& id, uint64_t time, const SecureString& key) = 0;
  virtual void FlushAll() = 0;
  virtual void Flush(const VecINodeIds& ids) = 0;
};

}  // namespace FileStore
