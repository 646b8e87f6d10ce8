// Attribute values too large for their record live in data streams, entries
// of their own. The attribute manager reaches them through a reader and a
// writer; the handlers built in this system are null handlers, which hold no
// stream and keep every value in its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"

/// A read of a stream's bytes from a position; bounded: never more than the
/// output holds.
struct DataStreamReadRequest {
  FileId stream;
  uint64_t position = 0;
  bool bounded = false;
};

/// A write of an attribute's bytes at a position of its stream.
struct DataStreamWriteRequest {
  std::string_view name;
  MemRange bytes;
  uint64_t position = 0;
  bool merge = false;
  FileId entry;
  /// The entry's path as the caller knows it.
  std::optional<std::string> hint;
};

/// Used on the file-system actor's thread of control.
class DataStreamReaderBase {
 public:
  virtual ~DataStreamReaderBase() = default;
  virtual void Read(const DataStreamReadRequest& request, MutableBuffer* out) = 0;
  virtual uint64_t GetSize(const FileId& stream) = 0;
};

/// Used on the file-system actor's thread of control.
class DataStreamWriterBase {
 public:
  virtual ~DataStreamWriterBase() = default;
  /// Writes the bytes and sets `stream` to the stream that now holds them.
  virtual void Write(const DataStreamWriteRequest& request, FileId& stream) = 0;
  /// Whether a new value of that total size goes out of line.
  virtual bool ShouldUseDataStream(const std::string& name, uint64_t totalSize) = 0;
};

/// Reads nothing; every stream is empty.
class NullDataStreamReader final : public DataStreamReaderBase {
 public:
  void Read(const DataStreamReadRequest& /*request*/, MutableBuffer* /*out*/) override {}
  uint64_t GetSize(const FileId& /*stream*/) override { return 0; }
};

/// Writes nothing and never asks for a stream.
class NullDataStreamWriter final : public DataStreamWriterBase {
 public:
  void Write(const DataStreamWriteRequest& /*request*/, FileId& /*stream*/) override {}
  bool ShouldUseDataStream(const std::string& /*name*/, uint64_t /*totalSize*/) override { return false; }
};
