#include "Actors/WebSocketTransport/WebSocketMessage.h"

#include <cstring>
#include <utility>

#include "Actors/LargeBufferPool.h"
#include "Common/Utils/ScopedAction.h"

WebSocketMessage::WebSocketMessage(MessagePriority messagePriority) { priority = messagePriority; }

WebSocketMessage::WebSocketMessage(uint16_t type, std::string sender, std::string destination,
                                   MessagePriority messagePriority) {
  messageType = static_cast<int16_t>(type);
  senderName = std::move(sender);
  destinationName = std::move(destination);
  priority = messagePriority;
}

WebSocketMessage::~WebSocketMessage() {
  readBuffer.clear();
  readBuffer.shrink_to_fit();
}

bool WebSocketMessage::Decode() {
  // The received bytes are never kept, whichever way Decode ends; the
  // storage is, for the next read into this buffer.
  ScopedAction empty([this] { readBuffer.consume(readBuffer.size()); });

  const uint64_t received = readBuffer.size();
  const auto* bytes = static_cast<const unsigned char*>(readBuffer.cdata().data());
  if (received < kTcpFixedHeaderLength) {
    return false;
  }
  const MemRange header = GetHeaderBuffer();
  std::memcpy(header.Data(), bytes, kTcpFixedHeaderLength);
  if (!DecodeHeader()) {
    return false;
  }
  const uint64_t optionalLength = optionalHeaderLength;
  if (received < kTcpFixedHeaderLength + optionalLength + bodyLength) {
    // Too short for the frame it announces: the caller's length check
    // refuses it; nothing beyond the received bytes is touched.
    return true;
  }
  if (optionalLength != 0) {
    if (!optionalHeader || optionalHeader->Size() < optionalLength) {
      optionalHeader = std::make_unique<MutableBuffer>(optionalLength);
    }
    std::memcpy(optionalHeader->Data(), bytes + kTcpFixedHeaderLength, optionalLength);
  }
  if (!ParseOptionalHeader()) {
    return false;
  }
  if (!body || body->Size() < bodyLength) {
    body = LargeBufferPool::Instance().Acquire(bodyLength);
  }
  std::memcpy(body->Data(), bytes + GetHeaderLength(), bodyLength);
  return true;
}

std::unique_ptr<TcpMessage> WebSocketMessageFactory::CreateMessage() const {
  return std::make_unique<WebSocketMessage>(0);
}
