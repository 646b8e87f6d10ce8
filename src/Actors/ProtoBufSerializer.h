// The serializer of every message that crosses a process boundary.
#pragma once

#include "Actors/MessageSerializer.h"
#include "Common/Logging/Logger.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

/// What the ProtoBufSerializer needs of a message: the generated protobuf-lite
/// message the message class holds as a member (generated classes are final,
/// so a message class cannot derive from one). The reference stays valid as
/// long as the message lives.
class ProtoBufCarrier {
 public:
  virtual const google::protobuf::MessageLite& GetProtoBuf() const = 0;
  virtual google::protobuf::MessageLite& GetProtoBuf() = 0;

 protected:
  ~ProtoBufCarrier() = default;
};

/// Serialises messages that carry a protobuf-lite message (the class derives
/// from both Serializable and ProtoBufCarrier) as the standard protobuf
/// encoding of that message, with no type id and no length prefix around it.
///
/// Received bytes are parsed with the checking parse (required fields must be
/// present). A parse failure is logged at debug level only, and the message is
/// handed on as far as the parser filled it: the receiving service decides what
/// an incomplete envelope means. Stateless; safe from any thread.
class ProtoBufSerializer : public MessageSerializer, public Logger {
 public:
  ProtoBufSerializer();

  /// Null, after the error line "Not a proto buf message.", when `message` is
  /// null or carries no protobuf message.
  std::unique_ptr<MutableBuffer> Serialize(const Serializable* message) const override;

  /// As Serialize, but the message's singular string and bytes fields of
  /// kInPlaceFieldSize bytes or more stay in place (and some shorter ones,
  /// by where they fall), for messages of kInPlaceFrom bytes or more; the
  /// encoding is the same. The other bytes are copied into kStagingSize
  /// bytes of staging, grown to the message's size when they need more.
  /// Smaller messages come as one staged piece.
  SerializedPieces SerializeInPlace(const Serializable* message) const override;

  static constexpr uint64_t kInPlaceFrom = 256 * 1024;
  static constexpr int kInPlaceFieldSize = 16 * 1024;
  static constexpr uint64_t kStagingSize = 64 * 1024;

  /// Null when no class is registered under `typeId` (two error lines: the
  /// registry's and this one's) or the class carries no protobuf message.
  std::unique_ptr<Message> Deserialize(int16_t typeId, const void* data, size_t size) const override;

 private:
  // The bytes of `proto` (carried by `message`) in one buffer, `size` being
  // its size just computed; null, after an error line, when they cannot be
  // written.
  std::unique_ptr<MutableBuffer> SerializeWhole(const Serializable& message,
                                                const google::protobuf::MessageLite& proto, size_t size) const;
};
