// fuzz-links: Actors DevSupport ServiceBase
// fuzz-sources: src/Actors/TcpTransport/TcpMessage.cpp src/Actors/TcpTransport/TcpMessageCompressor.cpp
// fuzz-sources: src/Actors/WebSocketTransport/WebSocketMessage.cpp
// Feeds outside bytes to the frame reader of the WebSocket transport exactly
// as a connection does: the whole WebSocket message into the receiving
// message's read buffer, then Decode and the connection's length check.
// Malformed messages must be refused (false, or a length that differs from
// the frame's), never a crash, an overread or an exception. A message that is
// accepted must have its parts copied from the input unchanged, and the read
// buffer is empty afterwards whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/asio/buffer.hpp>

#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "Common/Logging/LoggingSystem.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "FuzzCheck.h"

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
  WebSocketMessage message(0);
  // An exact-size copy, so that ASan sees any read past the received bytes.
  auto space = message.readBuffer.prepare(size);
  boost::asio::buffer_copy(space, boost::asio::buffer(data, size));
  message.readBuffer.commit(size);

  const bool decoded = message.Decode();
  Check(message.readBuffer.size() == 0);
  if (!decoded) {
    return 0;
  }
  const uint64_t frameLength = message.GetHeaderLength() + message.bodyLength;
  if (frameLength != size) {
    // The connection refuses it; Decode copied nothing it did not have.
    Check(frameLength > size || message.body != nullptr);
    return 0;
  }
  Check(message.bodyLength != 0 && message.bodyLength <= MaxMessageBodyLength);
  Check(std::memcmp(message.body->Data(), data + message.GetHeaderLength(), message.bodyLength) == 0);
  if (message.optionalHeaderLength != 0) {
    Check(std::memcmp(message.optionalHeader->Data(), data + kTcpFixedHeaderLength, message.optionalHeaderLength) ==
          0);
  }
  return 0;
}
