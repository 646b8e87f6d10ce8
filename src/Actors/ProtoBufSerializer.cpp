#include "Actors/ProtoBufSerializer.h"

#include <climits>

#include <google/protobuf/message_lite.h>

#include "Actors/LargeBufferPool.h"
#include "Actors/MessageTypeRegistry.h"
#include "Actors/Serializable.h"
#include "Common/Buffers/MutableBuffer.h"

ProtoBufSerializer::ProtoBufSerializer() : Logger("ProtoBufSerializer") {}

std::unique_ptr<MutableBuffer> ProtoBufSerializer::Serialize(const Serializable* message) const {
  // The carrier is a sibling base of the message class, so only a
  // cross-cast finds it.
  const auto* carrier = dynamic_cast<const ProtoBufCarrier*>(message);
  if (carrier == nullptr) {
    ORVIK_LOG_ERROR(*this, "Not a proto buf message.");
    return nullptr;
  }
  const google::protobuf::MessageLite* proto = &carrier->GetProtoBuf();
  const size_t size = proto->ByteSizeLong();
  // The partial form: a message missing a required field is written as it
  // is (the receiver's checking parse reports it), where the checking form
  // would throw or abort inside the library. Protobuf cannot write more than
  // 2 GiB; handing on a buffer it refused to fill would send garbage.
  // Large messages go into pooled storage whose pages are already mapped;
  // the sizes just computed are the ones written with.
  std::unique_ptr<MutableBuffer> buffer;
  if (size <= static_cast<size_t>(INT_MAX)) {
    buffer = LargeBufferPool::Instance().Acquire(size);
    if (size != 0) {
      auto* const begin = reinterpret_cast<uint8_t*>(buffer->Data());
      if (proto->SerializeWithCachedSizesToArray(begin) != begin + size) {
        buffer.reset();
      }
    }
  }
  if (buffer == nullptr) {
    ORVIK_LOG_ERROR(*this, "Failed to serialize a message of type id " << message->GetTypeId()
                                                                        << " (" << size
                                                                        << " bytes).");
  }
  return buffer;
}

std::unique_ptr<Message> ProtoBufSerializer::Deserialize(int16_t typeId, const void* data,
                                                         size_t size) const {
  std::unique_ptr<Message> message(MessageTypeRegistry::Instance().Create(typeId));
  if (message == nullptr) {
    ORVIK_LOG_ERROR(*this, "No message with type id: " << typeId << " found");
    return nullptr;
  }
  auto* carrier = dynamic_cast<ProtoBufCarrier*>(message.get());
  if (carrier == nullptr) {
    return nullptr;
  }
  google::protobuf::MessageLite* proto = &carrier->GetProtoBuf();
  // The checking parse, done in two steps so that the library does not write
  // its own error line for every incomplete message a peer sends. Protobuf
  // takes the size as an int; a larger count must not wrap into a shorter
  // parse of the same bytes.
  const bool parsed = size <= static_cast<size_t>(INT_MAX) &&
                      proto->ParsePartialFromArray(size == 0 ? "" : data,
                                                   static_cast<int>(size)) &&
                      proto->IsInitialized();
  if (!parsed) {
    ORVIK_LOG_DEBUG(*this, "Received a message, that cannot be parsed.");
  }
  return message;
}
