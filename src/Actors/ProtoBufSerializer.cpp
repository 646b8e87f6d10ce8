#include "Actors/ProtoBufSerializer.h"

#include <algorithm>
#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

#include "Actors/LargeBufferPool.h"
#include "Actors/MessageTypeRegistry.h"
#include "Actors/Serializable.h"
#include "Common/Buffers/MutableBuffer.h"

namespace {

// The carrier is a sibling base of the message class, so only a cross-cast
// finds it.
const google::protobuf::MessageLite* ProtoOf(const Serializable* message) {
  const auto* carrier = dynamic_cast<const ProtoBufCarrier*>(message);
  return carrier == nullptr ? nullptr : &carrier->GetProtoBuf();
}

// The output of an aliasing serialisation: what the coded stream writes goes
// into the staging bytes, handed out in chunks of at most kInPlaceFieldSize
// so that every longer field is too long for the chunk at hand, which is
// when the coded stream aliases a field instead of copying it. Runs of staged
// bytes and aliased fields become the pieces, in order.
class PieceStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  PieceStream(char* staging, uint64_t capacity, std::vector<MemRange>* pieces)
      : staging_(staging), capacity_(capacity), pieces_(pieces) {}

  bool Next(void** data, int* size) override {
    if (used_ == capacity_) {
      return false;  // more to stage than there is room for
    }
    const uint64_t chunk = std::min<uint64_t>(capacity_ - used_, ProtoBufSerializer::kInPlaceFieldSize);
    *data = staging_ + used_;
    *size = static_cast<int>(chunk);
    used_ += chunk;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<uint64_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(used_ + aliased_); }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    CloseStaged();
    pieces_->emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    aliased_ += static_cast<uint64_t>(size);
    return true;
  }
  // After the coded stream has handed back what it did not use.
  void Finish() { CloseStaged(); }

 private:
  void CloseStaged() {
    if (used_ > pieceStart_) {
      pieces_->emplace_back(staging_ + pieceStart_, used_ - pieceStart_);
    }
    pieceStart_ = used_;
  }

  char* const staging_;
  const uint64_t capacity_;
  std::vector<MemRange>* const pieces_;
  uint64_t used_ = 0;
  uint64_t pieceStart_ = 0;
  uint64_t aliased_ = 0;
};

}  // namespace

ProtoBufSerializer::ProtoBufSerializer() : Logger("ProtoBufSerializer") {}

SerializedPieces ProtoBufSerializer::SerializeInPlace(const Serializable* message) const {
  SerializedPieces result;
  const google::protobuf::MessageLite* proto = ProtoOf(message);
  if (proto == nullptr) {
    ORVIK_LOG_ERROR(*this, "Not a proto buf message.");
    return result;
  }
  const size_t size = proto->ByteSizeLong();
  if (size >= kInPlaceFrom && size <= static_cast<size_t>(INT_MAX)) {
    auto staged = LargeBufferPool::Instance().Acquire(kStagingSize);
    PieceStream stream(staged->Data(), staged->Size(), &result.pieces);
    bool written = false;
    {
      google::protobuf::io::CodedOutputStream output(&stream);
      output.EnableAliasing(true);
      proto->SerializeWithCachedSizes(&output);
      written = !output.HadError();
    }  // hands back the unused staging bytes
    stream.Finish();
    if (written && static_cast<size_t>(stream.ByteCount()) == size) {
      result.staged = std::move(staged);
      result.size = size;
      return result;
    }
    result.pieces.clear();
  }
  result.staged = SerializeWhole(*message, *proto, size);
  if (result.staged != nullptr) {
    result.size = size;
    if (size != 0) {
      result.pieces.emplace_back(result.staged->Data(), size);
    }
  }
  return result;
}

std::unique_ptr<MutableBuffer> ProtoBufSerializer::Serialize(const Serializable* message) const {
  const google::protobuf::MessageLite* proto = ProtoOf(message);
  if (proto == nullptr) {
    ORVIK_LOG_ERROR(*this, "Not a proto buf message.");
    return nullptr;
  }
  return SerializeWhole(*message, *proto, proto->ByteSizeLong());
}

std::unique_ptr<MutableBuffer> ProtoBufSerializer::SerializeWhole(const Serializable& message,
                                                                  const google::protobuf::MessageLite& proto,
                                                                  size_t size) const {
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
      if (proto.SerializeWithCachedSizesToArray(begin) != begin + size) {
        buffer.reset();
      }
    }
  }
  if (buffer == nullptr) {
    ORVIK_LOG_ERROR(*this, "Failed to serialize a message of type id " << message.GetTypeId()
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
