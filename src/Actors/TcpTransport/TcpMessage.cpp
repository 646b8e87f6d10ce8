#include "Actors/TcpTransport/TcpMessage.h"

#include <cstring>

#include "Actors/LargeBufferPool.h"
#include "Actors/Message.h"
#include "Actors/MessageTypeRegistry.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "DevSupport/DebugPointManager.h"

namespace {

enum OptionalHeaderRecord : unsigned char {
  SenderName = 1,
  DestinationName = 2,
  Compression = 3,
};

constexpr size_t kNameRecordHeadLength = 4;
constexpr size_t kCompressionRecordLength = 6;

uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteU16(unsigned char* p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

void WriteU32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Counts one refused frame and logs the 1st, 26th, 51st ... of each kind, so
// that a flood of bad frames costs one atomic increment each.
void CountRefusal(std::atomic<uint64_t>& counter, const char* message) {
  const uint64_t before = counter.fetch_add(1);
  if (before % 25 == 0) {
    const LoggingSystem& root = LoggingSystem::Instance();
    ORVIK_LOG_ERROR(root, "Received " << counter.load() << message);
  }
}

unsigned char* WriteNameRecord(unsigned char* p, OptionalHeaderRecord type, const std::string& name) {
  p[0] = type;
  p[1] = 0;
  WriteU16(p + 2, static_cast<uint16_t>(kNameRecordHeadLength + name.size()));
  std::memcpy(p + kNameRecordHeadLength, name.data(), name.size());
  return p + kNameRecordHeadLength + name.size();
}

}  // namespace

TcpMessage::TcpMessage() = default;

TcpMessage::~TcpMessage() = default;

std::unique_ptr<MutableBuffer> TcpMessage::JoinedBody() const {
  auto joined = LargeBufferPool::Instance().Acquire(bodyLength);
  uint64_t filled = 0;
  for (const MemRange& piece : bodyPieces) {
    std::memcpy(joined->Data() + filled, piece.Data(), piece.Size());
    filled += piece.Size();
  }
  return joined;
}

void TcpMessage::JoinBody() {
  if (bodyPieces.empty()) {
    return;
  }
  body = JoinedBody();
  bodyPieces.clear();
  bodySource.reset();
}

TcpMessageFactory::~TcpMessageFactory() = default;

std::unique_ptr<TcpMessage> TcpActorMessageFactory::CreateMessage() const {
  return std::make_unique<TcpActorMessage>();
}

TcpMessageErrorCounters& TcpMessageErrorCounters::Instance() {
  static TcpMessageErrorCounters counters;
  return counters;
}

TcpActorMessage::~TcpActorMessage() {
  // Names first, then the body, then the optional header.
  destinationName.clear();
  senderName.clear();
  bodyPieces.clear();
  bodySource.reset();
  body.reset();
  optionalHeader.reset();
}

std::unique_ptr<TcpMessage> TcpActorMessage::Clone() const {
  auto copy = std::make_unique<TcpActorMessage>();
  std::memcpy(copy->header, header, sizeof(header));
  if (optionalHeader) {
    copy->optionalHeader = std::make_unique<MutableBuffer>(optionalHeader->GetRange());
  }
  copy->optionalHeaderLength = optionalHeaderLength;
  if (!bodyPieces.empty()) {
    copy->body = JoinedBody();
  } else if (body) {
    copy->body = std::make_unique<MutableBuffer>(body->GetRange());
  }
  copy->bodyLength = bodyLength;
  copy->uncompressedBodyLength = uncompressedBodyLength;
  copy->priority = priority;
  copy->messageType = messageType;
  copy->senderName = senderName;
  copy->destinationName = destinationName;
  return copy;
}

size_t TcpActorMessage::GetHeaderLength() const { return kTcpFixedHeaderLength + optionalHeaderLength; }

MemRange TcpActorMessage::GetHeaderBuffer() { return MemRange(header, sizeof(header)); }

size_t TcpActorMessage::GetOptionalHeaderLength() const {
  size_t length = 0;
  if (!senderName.empty()) {
    length += kNameRecordHeadLength + senderName.size();
  }
  if (!destinationName.empty()) {
    length += kNameRecordHeadLength + destinationName.size();
  }
  if (uncompressedBodyLength != 0) {
    length += kCompressionRecordLength;
  }
  return (length + 3) & ~static_cast<size_t>(3);
}

void TcpActorMessage::WriteHeader() {
  const size_t length = GetOptionalHeaderLength();
  optionalHeaderLength = length;
  WriteU16(header, static_cast<uint16_t>(messageType));
  WriteU16(header + 2, static_cast<uint16_t>(length + kTcpFixedHeaderLength));
  WriteU32(header + 4, static_cast<uint32_t>(bodyLength));
  if (ORVIK_DEBUG_CONDITION("WrongTotalHeaderLength")) {
    // Damages the header length the way a little-endian writer off by one
    // would, so that tests can send a frame the peer must refuse.
    uint16_t little = static_cast<uint16_t>(header[2] | (header[3] << 8));
    --little;
    header[2] = static_cast<unsigned char>(little);
    header[3] = static_cast<unsigned char>(little >> 8);
  }
  if (length == 0) {
    return;
  }
  optionalHeader = std::make_unique<MutableBuffer>(length);
  auto* begin = reinterpret_cast<unsigned char*>(optionalHeader->Data());
  unsigned char* p = begin;
  if (!senderName.empty()) {
    p = WriteNameRecord(p, SenderName, senderName);
  }
  if (!destinationName.empty()) {
    p = WriteNameRecord(p, DestinationName, destinationName);
  }
  if (uncompressedBodyLength != 0) {
    p[0] = Compression;
    p[1] = 1;
    WriteU32(p + 2, static_cast<uint32_t>(uncompressedBodyLength));
    p += kCompressionRecordLength;
  }
  std::memset(p, 0, static_cast<size_t>(begin + length - p));
}

bool TcpActorMessage::DecodeHeader() {
  messageType = static_cast<int16_t>(ReadU16(header));
  optionalHeaderLength = ReadU16(header + 2);
  bodyLength = ReadU32(header + 4);
  if (!CheckHeader()) {
    return false;
  }
  optionalHeaderLength -= kTcpFixedHeaderLength;
  return true;
}

bool TcpActorMessage::CheckHeader() {
  TcpMessageErrorCounters& counters = TcpMessageErrorCounters::Instance();
  if (bodyLength == 0) {
    CountRefusal(counters.noBody, " messages without body");
    return false;
  }
  if (optionalHeaderLength < kTcpFixedHeaderLength) {
    CountRefusal(counters.headerTooShort, " messages with too short header");
    return false;
  }
  if (!MessageTypeRegistry::Instance().IsRegistered(messageType)) {
    CountRefusal(counters.invalidMessageType, " messages with invalid type");
    return false;
  }
  if (bodyLength > MaxMessageBodyLength) {
    CountRefusal(counters.bodyTooLong, " too long messages");
    return false;
  }
  const LoggingSystem& root = LoggingSystem::Instance();
  ORVIK_LOG_TRACE(root, "Received TCP message with length: " << bodyLength);
  return true;
}

bool TcpActorMessage::ParseOptionalHeader() {
  if (optionalHeaderLength == 0) {
    return true;
  }
  TcpMessageErrorCounters& counters = TcpMessageErrorCounters::Instance();
  const auto invalidLength = [&counters] {
    CountRefusal(counters.invalidHeaderLength, " messages with invalid length");
    return false;
  };
  const auto invalidHeader = [&counters] {
    CountRefusal(counters.invalidOptHeader, " messages with invalid header");
    return false;
  };
  // The reader sizes the buffer from the decoded header; a caller that did
  // not is refused rather than read past the buffer.
  if (!optionalHeader || optionalHeader->Size() < optionalHeaderLength) {
    return invalidLength();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(optionalHeader->Data());
  const auto* const end = p + optionalHeaderLength;
  while (p != end) {
    const auto remaining = static_cast<uint64_t>(end - p);
    switch (p[0]) {
      case SenderName:
      case DestinationName: {
        if (remaining < kNameRecordHeadLength) {
          return invalidLength();
        }
        const uint16_t recordLength = ReadU16(p + 2);
        if (recordLength <= kNameRecordHeadLength || recordLength > optionalHeaderLength) {
          return invalidHeader();
        }
        if (recordLength > remaining) {
          return invalidLength();
        }
        std::string& name = p[0] == SenderName ? senderName : destinationName;
        name.assign(reinterpret_cast<const char*>(p + kNameRecordHeadLength), recordLength - kNameRecordHeadLength);
        p += recordLength;
        break;
      }
      case Compression: {
        if (remaining < 2) {
          return invalidLength();
        }
        if (p[1] > 1) {
          return invalidHeader();
        }
        if (remaining < kCompressionRecordLength) {
          return invalidLength();
        }
        const uint32_t length = p[1] == 1 ? ReadU32(p + 2) : 0;
        // The receiver allocates this many bytes to decompress into: a
        // length no valid body can have is refused before that.
        if (length > MaxMessageBodyLength) {
          return invalidHeader();
        }
        uncompressedBodyLength = length;
        p += kCompressionRecordLength;
        break;
      }
      default:
        return true;
    }
  }
  return true;
}
