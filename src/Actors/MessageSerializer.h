// Turning messages into bytes and back, for the transports that carry them
// between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class Message;
class MutableBuffer;
class Serializable;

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

  /// A new message of the class registered under `typeId`, filled from the
  /// `size` bytes at `data`; null when no class is registered under the id.
  virtual std::unique_ptr<Message> Deserialize(int16_t typeId, const void* data,
                                               size_t size) const = 0;
};
