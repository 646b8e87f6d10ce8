#include "Actors/ProtoBufSerializer.h"

#include <algorithm>
#include <climits>
#include <cstring>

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
//
// The stream never refuses a chunk: the coded stream cannot stop a message
// half written (it runs on into its own scratch space and trips over its
// bounds), so staging that fills up grows instead, to the message's whole
// size at once, as no message stages more than all its bytes. A staged run
// is kept as offsets until Finish, since growing moves the staging; the
// coded stream is done with every earlier chunk once it asks for the next.
class PieceStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  PieceStream(uint64_t messageSize, std::vector<MemRange>* pieces)
      : messageSize_(messageSize),
        staging_(LargeBufferPool::Instance().Acquire(ProtoBufSerializer::kStagingSize)),
        pieces_(pieces) {}

  bool Next(void** data, int* size) override {
    if (used_ == staging_->Size()) {
      Grow();
    }
    const uint64_t chunk = std::min<uint64_t>(staging_->Size() - used_, ProtoBufSerializer::kInPlaceFieldSize);
    *data = staging_->Data() + used_;
    *size = static_cast<int>(chunk);
    used_ += chunk;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<uint64_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(used_ + aliased_); }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    CloseStaged();
    runs_.push_back(Run{static_cast<const char*>(data), 0, static_cast<uint64_t>(size)});
    aliased_ += static_cast<uint64_t>(size);
    return true;
  }
  // After the coded stream has handed back what it did not use: the pieces,
  // and the staging they point into.
  std::unique_ptr<MutableBuffer> Finish() {
    CloseStaged();
    for (const Run& run : runs_) {
      pieces_->emplace_back(run.aliased != nullptr ? run.aliased : staging_->Data() + run.offset, run.size);
    }
    return std::move(staging_);
  }

 private:
  // A run of staged bytes (no aliased pointer) or an aliased field.
  struct Run {
    const char* aliased;
    uint64_t offset;
    uint64_t size;
  };

  void Grow() {
    const uint64_t capacity = std::max<uint64_t>(messageSize_, 2 * staging_->Size());
    auto grown = LargeBufferPool::Instance().Acquire(capacity);
    std::memcpy(grown->Data(), staging_->Data(), used_);
    staging_ = std::move(grown);
  }
  void CloseStaged() {
    if (used_ > pieceStart_) {
      runs_.push_back(Run{nullptr, pieceStart_, used_ - pieceStart_});
    }
    pieceStart_ = used_;
  }

  const uint64_t messageSize_;
  std::unique_ptr<MutableBuffer> staging_;
  std::vector<MemRange>* const pieces_;
  std::vector<Run> runs_;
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
    PieceStream stream(size, &result.pieces);
    bool written = false;
    {
      google::protobuf::io::CodedOutputStream output(&stream);
      output.EnableAliasing(true);
      proto->SerializeWithCachedSizes(&output);
      written = !output.HadError();
    }  // hands back the unused staging bytes
    std::unique_ptr<MutableBuffer> staged = stream.Finish();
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
    ORVIK_LOG_ERROR(
        *this, "Failed to serialize a message of type id " << message.GetTypeId() << " (" << size << " bytes).");
  }
  return buffer;
}

std::unique_ptr<Message> ProtoBufSerializer::Deserialize(int16_t typeId, const void* data, size_t size) const {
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
                      proto->ParsePartialFromArray(size == 0 ? "" : data, static_cast<int>(size)) &&
                      proto->IsInitialized();
  if (!parsed) {
    ORVIK_LOG_DEBUG(*this, "Received a message, that cannot be parsed.");
  }
  return message;
}
