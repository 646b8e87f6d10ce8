// Messages that cross a process boundary.
#pragma once

#include <cstdint>

#include "Actors/Message.h"

/// A message that a transport can carry to another process. Its class has a
/// fixed 16-bit type id, registered with the MessageTypeRegistry, which the
/// transport sends beside the message's bytes so that the receiver can make a
/// message of the same class.
class Serializable : public Message {
 public:
  virtual int16_t GetTypeId() const = 0;
};

/// The base of a serialisable message class T with the type id N (CRTP: T
/// derives from it; a class whose bytes are a generated protobuf message holds
/// that message and also derives from ProtoBufCarrier, which the
/// ProtoBufSerializer encodes).
template <class T, int16_t N>
class SerializableMessage : public Serializable {
 public:
  static constexpr int16_t kTypeId = N;

  int16_t GetTypeId() const override { return N; }
};
