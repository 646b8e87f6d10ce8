/*
 * Checks how WebSocketMessage turns the bytes of one received WebSocket message into type, names
 * and body. Input is built either by hand with RawHeader, which can express headers that must be
 * refused, or with the TCP carrier's writer through WrittenFrame, which holds both carriers to one
 * frame format. Receive puts the bytes into readBuffer, and Decode then consumes them and leaves
 * the buffer empty on success and on failure alike.
 */
#include "Actors/WebSocketTransport/WebSocketMessage.h"

#include <cstring>
#include <random>
#include <string>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace {

// A fixed header: type, header length, body length, big-endian.
std::string RawHeader(uint16_t type, uint16_t headerLength, uint32_t bodyLength) {
  // The header length counts these 8 bytes as well. RawHeader(11, 8, 5) gives 00 0B 00 08 00 00 00
  // 05: no optional part and a body of five bytes.
  const unsigned char bytes[8] = {
      static_cast<unsigned char>(type >> 8),         static_cast<unsigned char>(type),
      static_cast<unsigned char>(headerLength >> 8), static_cast<unsigned char>(headerLength),
      static_cast<unsigned char>(bodyLength >> 24),  static_cast<unsigned char>(bodyLength >> 16),
      static_cast<unsigned char>(bodyLength >> 8),   static_cast<unsigned char>(bodyLength)};
  // The length is passed explicitly because the bytes contain zeros, at which a string built from
  // the pointer alone would end.
  return std::string(reinterpret_cast<const char*>(bytes), 8);
}

// What the TCP carrier's writer puts on the wire for one frame.
std::string WrittenFrame(uint16_t type, const std::string& sender, const std::string& destination,
                         const std::string& body, uint64_t uncompressedLength = 0) {
  TcpActorMessage message;
  message.messageType = static_cast<int16_t>(type);
  message.senderName = sender;
  message.destinationName = destination;
  message.uncompressedBodyLength = uncompressedLength;
  message.body = std::make_unique<MutableBuffer>(body.size());
  std::memcpy(message.body->Data(), body.data(), body.size());
  message.bodyLength = body.size();
  // Builds the fixed and the optional header from the fields above, so names, body length and
  // uncompressed length all have to be set before this call.
  message.WriteHeader();
  std::string bytes(message.GetHeaderBuffer().Data(), 8);
  // The optional header lies between the fixed header and the body, and is left out entirely when
  // there is nothing to put in it.
  if (message.optionalHeaderLength != 0) {
    bytes.append(message.optionalHeader->Data(), message.optionalHeaderLength);
  }
  return bytes + body;
}

// Fills the read buffer the way a network read does: prepare makes room, and commit turns the
// copied bytes into readable ones. Without the commit the buffer would still count as empty.
void Receive(WebSocketMessage& message, const std::string& bytes) {
  auto space = message.readBuffer.prepare(bytes.size());
  boost::asio::buffer_copy(space, boost::asio::buffer(bytes));
  message.readBuffer.commit(bytes.size());
}

TEST(WebSocketMessageTest, FactoryMakesEmptyMessagesOfPriorityZero) {
  const std::unique_ptr<TcpMessage> made = WebSocketMessageFactory().CreateMessage();
  const auto* message = dynamic_cast<const WebSocketMessage*>(made.get());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->priority, 0);
  EXPECT_EQ(message->bodyLength, 0u);
  EXPECT_EQ(message->optionalHeaderLength, 0u);
  EXPECT_EQ(message->uncompressedBodyLength, 0u);
  EXPECT_FALSE(message->body);
  EXPECT_FALSE(message->optionalHeader);
  EXPECT_TRUE(message->senderName.empty());
  EXPECT_EQ(message->readBuffer.size(), 0u);

  const WebSocketMessage outgoing(11, "from", "to", 3);
  EXPECT_EQ(outgoing.messageType, 11);
  EXPECT_EQ(outgoing.senderName, "from");
  EXPECT_EQ(outgoing.destinationName, "to");
  EXPECT_EQ(outgoing.priority, 3);
}

TEST(WebSocketMessageTest, FrameOfTheTcpWriterDecodesToTheSameParts) {
  const std::string body = "protobuf bytes of the envelope";
  WebSocketMessage message(0);
  // The body is not really compressed; 4096 is just a value that has to arrive unchanged through
  // the optional header.
  Receive(message, WrittenFrame(10, "client/actor", "ServiceActor", body, 4096));
  ASSERT_TRUE(message.Decode());
  EXPECT_EQ(message.messageType, 10);
  EXPECT_EQ(message.senderName, "client/actor");
  EXPECT_EQ(message.destinationName, "ServiceActor");
  EXPECT_EQ(message.uncompressedBodyLength, 4096u);
  EXPECT_EQ(message.priority, 0);
  EXPECT_EQ(message.bodyLength, body.size());
  EXPECT_EQ(std::string(message.body->Data(), message.bodyLength), body);
  // The names have arbitrary lengths, so this holds only if the optional header is padded to a
  // multiple of four.
  EXPECT_EQ(message.GetHeaderLength() % 4, 0u);
  EXPECT_EQ(message.readBuffer.size(), 0u);
}

TEST(WebSocketMessageTest, HeaderWithoutOptionalPartTakesTheBodyFromOffsetEight) {
  WebSocketMessage message(0);
  Receive(message, RawHeader(11, 8, 5) + "hello");
  ASSERT_TRUE(message.Decode());
  EXPECT_EQ(message.optionalHeaderLength, 0u);
  EXPECT_FALSE(message.optionalHeader);
  EXPECT_EQ(message.GetHeaderLength(), 8u);
  EXPECT_EQ(std::string(message.body->Data(), 5), "hello");
}

TEST(WebSocketMessageTest, FewerThanEightBytesFailAndLeaveTheBufferEmpty) {
  for (size_t length = 0; length < 8; ++length) {
    WebSocketMessage message(0);
    // The header is valid as a whole, so the missing bytes are the sole reason for the failure.
    Receive(message, RawHeader(10, 8, 1).substr(0, length));
    EXPECT_FALSE(message.Decode()) << length;
    EXPECT_EQ(message.readBuffer.size(), 0u);
  }
}

TEST(WebSocketMessageTest, ShortMessageCopiesNothingBeyondTheHeader) {
  WebSocketMessage message(0);
  // Announces 1000 body bytes, carries 10.
  Receive(message, RawHeader(10, 8, 1000) + std::string(10, 'x'));
  // Decode succeeds although 990 body bytes are missing. The caller notices by comparing the
  // announced 8 + 1000 = 1008 bytes with the 18 received, and until then must not assume that body
  // is set.
  ASSERT_TRUE(message.Decode());
  EXPECT_FALSE(message.body);
  EXPECT_EQ(message.GetHeaderLength() + message.bodyLength, 1008u);
  EXPECT_EQ(message.readBuffer.size(), 0u);
}

TEST(WebSocketMessageTest, LongerMessageDecodesAndLeavesTheLengthCheckToTheCaller) {
  const std::string frame = WrittenFrame(10, "a", "b", "body");
  WebSocketMessage message(0);
  Receive(message, frame + frame);
  ASSERT_TRUE(message.Decode());
  // The announced length covers the first frame alone, half of what was received. That difference
  // is what lets the caller refuse the message.
  EXPECT_EQ(message.GetHeaderLength() + message.bodyLength, frame.size());
  EXPECT_EQ(std::string(message.body->Data(), message.bodyLength), "body");
}

TEST(WebSocketMessageTest, RefusedHeadersFailAndAreCounted) {
  // The counters are shared by the whole process, so the loop compares each one before and after
  // instead of expecting a fixed value.
  TcpMessageErrorCounters& counters = TcpMessageErrorCounters::Instance();
  // Each case breaks one rule and keeps the rest of the header valid, so that it reaches exactly
  // the check whose counter it names. A header length of 7, for instance, is one less than the
  // fixed part.
  struct Case {
    std::string bytes;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {RawHeader(10, 8, 0), &counters.noBody},
      {RawHeader(4242, 8, 4) + "abcd", &counters.invalidMessageType},
      {RawHeader(10, 7, 4) + "abcd", &counters.headerTooShort},
      {RawHeader(10, 8, 0x7fffffff) + "abcd", &counters.bodyTooLong},
      // A name record claiming more bytes than the optional header holds.
      {RawHeader(10, 16, 4) + std::string("\x01\x00\x00\x40xxxx", 8) + "abcd", &counters.invalidOptHeader},
  };
  for (Case& c : cases) {
    const uint64_t before = c.counter->load();
    WebSocketMessage message(0);
    Receive(message, c.bytes);
    EXPECT_FALSE(message.Decode());
    EXPECT_EQ(c.counter->load(), before + 1);
    EXPECT_EQ(message.readBuffer.size(), 0u);
  }
}

TEST(WebSocketMessageTest, BuffersLargeEnoughAreReused) {
  WebSocketMessage message(0);
  message.body = std::make_unique<MutableBuffer>(1024);
  message.optionalHeader = std::make_unique<MutableBuffer>(64);
  // The addresses are remembered because only an unchanged address proves reuse; a new buffer
  // could hold the same contents.
  const char* body = message.body->Data();
  const char* optional = message.optionalHeader->Data();
  Receive(message, WrittenFrame(11, "s", "d", "tiny"));
  ASSERT_TRUE(message.Decode());
  EXPECT_EQ(message.body->Data(), body);
  EXPECT_EQ(message.optionalHeader->Data(), optional);
  // The buffer still has 1024 bytes, so the body ends at bodyLength and not at the size of the
  // buffer.
  EXPECT_EQ(std::string(message.body->Data(), message.bodyLength), "tiny");

  // Too small: replaced by one of exactly the needed size.
  WebSocketMessage small(0);
  small.body = std::make_unique<MutableBuffer>(2);
  Receive(small, WrittenFrame(11, "s", "d", "larger body"));
  ASSERT_TRUE(small.Decode());
  EXPECT_EQ(small.body->Size(), 11u);
}

TEST(WebSocketMessageTest, DamagedFramesNeverReadPastTheReceivedBytes) {
  // Truncations and byte flips of a valid frame: every outcome is a clean
  // true or false (run under ASan to see an overread).
  const std::string frame = WrittenFrame(10, "sender-actor", "destination", std::string(300, 'b'), 900);
  // The fixed seed yields the same 2000 inputs on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    // The + 1 allows every length from an empty string up to the whole frame.
    std::string bytes = frame.substr(0, random() % (frame.size() + 1));
    // Changes up to three bytes. The check for an empty string also keeps the modulo below from
    // dividing by zero.
    for (int flips = random() % 4; flips > 0 && !bytes.empty(); --flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    WebSocketMessage message(0);
    Receive(message, bytes);
    const bool decoded = message.Decode();
    // A decoded message without a body is the short case tested above, where the announced length
    // may exceed what arrived. Once a body was copied, all of it must have come from the received
    // bytes.
    if (decoded && message.body) {
      EXPECT_LE(message.GetHeaderLength() + message.bodyLength, bytes.size());
    }
    EXPECT_EQ(message.readBuffer.size(), 0u);
  }
}

}  // namespace
