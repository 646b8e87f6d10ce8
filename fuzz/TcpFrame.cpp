// fuzz-links: Actors DevSupport ServiceBase
// fuzz-sources: src/Actors/TcpTransport/TcpMessage.cpp src/Actors/TcpTransport/TcpMessageCompressor.cpp
// Feeds outside bytes to the frame reader of the TCP actor transport exactly
// as a connection does: the fixed header into the message, DecodeHeader, the
// optional header and the body into buffers of the announced lengths,
// ParseOptionalHeader, then the receiving host's decompression. Malformed
// frames must be refused (false) or, for a compressed body that does not
// decompress, reported as such; never a crash, an overread or an exception.
// A frame that is accepted must come out of the writer again with the same
// fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/Logging/LoggingSystem.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "FuzzCheck.h"

namespace {

// Reads one frame from the front of `data` as the connection does; null when
// the reader refuses it or the input ends before the frame does.
std::unique_ptr<TcpActorMessage> ReadFrame(const uint8_t* data, size_t size) {
  auto message = std::make_unique<TcpActorMessage>();
  if (size < kTcpFixedHeaderLength) {
    return nullptr;
  }
  std::memcpy(message->GetHeaderBuffer().Data(), data, kTcpFixedHeaderLength);
  if (!message->DecodeHeader()) {
    return nullptr;
  }
  Check(message->bodyLength != 0 && message->bodyLength <= MaxMessageBodyLength);
  const uint64_t rest = message->optionalHeaderLength + message->bodyLength;
  if (size - kTcpFixedHeaderLength < rest) {
    return nullptr;
  }
  const uint8_t* p = data + kTcpFixedHeaderLength;
  if (message->optionalHeaderLength > 0) {
    message->optionalHeader = std::make_unique<MutableBuffer>(message->optionalHeaderLength);
    std::memcpy(message->optionalHeader->Data(), p, message->optionalHeaderLength);
    p += message->optionalHeaderLength;
  }
  message->body = std::make_unique<MutableBuffer>(message->bodyLength);
  std::memcpy(message->body->Data(), p, message->bodyLength);
  if (!message->ParseOptionalHeader()) {
    return nullptr;
  }
  Check(message->uncompressedBodyLength <= MaxMessageBodyLength);
  return message;
}

// The writer's frame of `message` as one byte string.
std::string Serialise(TcpActorMessage& message) {
  message.WriteHeader();
  std::string bytes(reinterpret_cast<const char*>(message.header), kTcpFixedHeaderLength);
  if (message.optionalHeaderLength > 0) {
    bytes.append(message.optionalHeader->Data(), message.optionalHeaderLength);
  }
  bytes.append(message.body->Data(), message.bodyLength);
  return bytes;
}

}  // namespace

// Refusal lines are not written: the search is for the frame reader, and a
// line formatted for nearly every input would slow it. Refusals are counted
// all the same.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoggingSystem::Instance();
  Poco::Logger::root().setLevel(Poco::Message::PRIO_FATAL);
  TcpMessageErrorCounters::Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<TcpActorMessage> frame = ReadFrame(data, size);
  if (!frame) {
    return 0;
  }

  // Round trip: what the writer makes of the accepted fields reads back to
  // the same fields.
  std::unique_ptr<TcpMessage> copy = frame->Clone();
  auto* againSource = static_cast<TcpActorMessage*>(copy.get());
  const std::string written = Serialise(*againSource);
  std::unique_ptr<TcpActorMessage> again =
      ReadFrame(reinterpret_cast<const uint8_t*>(written.data()), written.size());
  Check(again != nullptr);
  Check(again->messageType == frame->messageType);
  Check(again->senderName == frame->senderName);
  Check(again->destinationName == frame->destinationName);
  Check(again->uncompressedBodyLength == frame->uncompressedBodyLength);
  Check(again->bodyLength == frame->bodyLength);
  Check(std::memcmp(again->body->Data(), frame->body->Data(), frame->bodyLength) == 0);

  // The receiving host's decompression: a compressed body either becomes a
  // plain body of exactly the announced length or is refused.
  TcpMessageCompressor compressor(true);
  const uint64_t announced = frame->uncompressedBodyLength;
  const bool wasCompressed = announced != 0;
  if (compressor.DecompressBody(*frame)) {
    Check(frame->uncompressedBodyLength == 0);
    if (wasCompressed) {
      Check(frame->bodyLength == announced && frame->body->Size() == announced);
    }
  } else {
    Check(wasCompressed);
  }
  return 0;
}
