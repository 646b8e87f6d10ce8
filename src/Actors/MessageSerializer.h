// Turning messages into bytes and back, for the transports that carry them
// between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Buffers/MemRange.h"

class Message;
class MutableBuffer;
class Serializable;

/// The bytes of a serialised message in pieces, in order: some copied into
/// `staged`, large byte fields left where the message holds them.
struct SerializedPieces {
  std::unique_ptr<MutableBuffer> staged;
  std::vector<MemRange> pieces;
  /// All the pieces' bytes.
  uint64_t size = 0;
};

/// Converts a serialisable message to its bytes and bytes plus a type id back
/// to a message. The type id travels beside the bytes (in the frame header of
/// the transport), never inside them.
///
/// Implementations keep no mutable state: one serializer is shared by every
/// connection of a transport and used from all its threads at once.
class MessageSerializer {
 public:
  virtual ~MessageSerializer() = default;

  /// The bytes of `message`, or null when it cannot be serialised.
  virtual std::unique_ptr<MutableBuffer> Serialize(const Serializable* message) const = 0;

  /// The bytes of `message` without copies of its large byte fields: pieces
  /// that stay valid while the message lives unchanged. No staged buffer
  /// when it cannot be serialised.
  virtual SerializedPieces SerializeInPlace(const Serializable* message) const = 0;

  /// A new message of the class registered under `typeId`, filled from the
  /// `size` bytes at `data`; null when no class is registered under the id.
  virtual std::unique_ptr<Message> Deserialize(int16_t typeId, const void* data, size_t size) const = 0;
};
