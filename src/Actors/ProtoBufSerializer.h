// The serializer of every message that crosses a process boundary.
#pragma once

#include "Actors/MessageSerializer.h"
#include "Common/Logging/Logger.h"

/// Serialises messages that are also protobuf-lite messages (the class derives
/// from both Serializable and its generated protobuf class) as their standard
/// protobuf encoding, with no type id and no length prefix around it.
///
/// Received bytes are parsed with the checking parse (required fields must be
/// present). A parse failure is logged at debug level only, and the message is
/// handed on as far as the parser filled it: the receiving service decides what
/// an incomplete envelope means. Stateless; safe from any thread.
class ProtoBufSerializer : public MessageSerializer, public Logger {
 public:
  ProtoBufSerializer();

  /// Null, after the error line "Not a proto buf message.", when `message` is
  /// null or not a protobuf message.
  std::unique_ptr<MutableBuffer> Serialize(const Serializable* message) const override;

  /// Null when no class is registered under `typeId` (two error lines: the
  /// registry's and this one's) or the class is not a protobuf message.
  std::unique_ptr<Message> Deserialize(int16_t typeId, const void* data,
                                       size_t size) const override;
};
