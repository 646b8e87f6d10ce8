#include "Actors/TcpTransport/TcpMessageCompressor.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

std::string Repetitive(size_t size) {
  std::string text;
  while (text.size() < size) {
    text += "the same words again and again ";
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

// What a peer receives: the written frame read back.
std::unique_ptr<TcpActorMessage> Transmit(TcpActorMessage& frame) {
  const std::string bytes = FrameBytes(frame);
  auto received = std::make_unique<TcpActorMessage>();
  std::memcpy(received->GetHeaderBuffer().Data(), bytes.data(), 8);
  EXPECT_TRUE(received->DecodeHeader());
  received->optionalHeader = std::make_unique<MutableBuffer>(received->optionalHeaderLength);
  std::memcpy(received->optionalHeader->Data(), bytes.data() + 8, received->optionalHeaderLength);
  received->body = std::make_unique<MutableBuffer>(
      MemRange(bytes.data() + 8 + received->optionalHeaderLength, received->bodyLength));
  EXPECT_TRUE(received->ParseOptionalHeader());
  return received;
}

TEST(TcpMessageCompressor, CompressesWhatShrinksAndDecompressesIt) {
  TcpMessageCompressor sender(true);
  TcpMessageCompressor receiver(false);  // receiving works whatever the flag
  const std::string body = Repetitive(100000);
  auto frame = MakeFrame(body, "s", "d");
  sender.CompressBody(*frame);
  ASSERT_EQ(frame->uncompressedBodyLength, body.size());
  ASSERT_LT(frame->bodyLength, body.size());
  EXPECT_EQ(sender.totalBytesOut.load(), body.size());
  EXPECT_EQ(sender.uncompressedBytesOut.load(), body.size());
  EXPECT_EQ(sender.compressedBytesOut.load(), frame->bodyLength);
  const uint64_t wire = frame->bodyLength;

  auto received = Transmit(*frame);
  EXPECT_EQ(received->uncompressedBodyLength, body.size());
  ASSERT_TRUE(receiver.DecompressBody(*received));
  EXPECT_EQ(BodyText(*received), body);
  EXPECT_EQ(received->uncompressedBodyLength, 0u);
  EXPECT_EQ(receiver.compressedBytesIn.load(), wire);
  EXPECT_EQ(receiver.uncompressedBytesIn.load(), body.size());
  EXPECT_EQ(receiver.totalBytesIn.load(), body.size());
}

TEST(TcpMessageCompressor, LeavesBodiesThatDoNotShrink) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {{"random bytes", RandomBytes(5000)}, {"tiny", "ab"}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpMessageCompressor compressor(true);
    auto frame = MakeFrame(c.body);
    compressor.CompressBody(*frame);
    EXPECT_EQ(frame->uncompressedBodyLength, 0u);
    EXPECT_EQ(BodyText(*frame), c.body);
    EXPECT_EQ(compressor.totalBytesOut.load(), c.body.size());
    EXPECT_EQ(compressor.compressedBytesOut.load(), 0u);
    EXPECT_EQ(compressor.uncompressedBytesOut.load(), 0u);
    EXPECT_EQ(frame->GetOptionalHeaderLength(), 0u) << "no record 3";
  }
}

TEST(TcpMessageCompressor, DisabledCompressesNothingAndCountsNothing) {
  TcpMessageCompressor compressor(false);
  auto frame = MakeFrame(Repetitive(10000));
  compressor.CompressBody(*frame);
  EXPECT_EQ(frame->uncompressedBodyLength, 0u);
  EXPECT_EQ(frame->bodyLength, 10000u);
  EXPECT_EQ(compressor.totalBytesOut.load(), 0u);
}

TEST(TcpMessageCompressor, CountsUncompressedIncomingBodies) {
  TcpMessageCompressor compressor(true);
  auto frame = MakeFrame("plain body");
  ASSERT_TRUE(compressor.DecompressBody(*frame));
  EXPECT_EQ(BodyText(*frame), "plain body");
  EXPECT_EQ(compressor.totalBytesIn.load(), 10u);
  EXPECT_EQ(compressor.compressedBytesIn.load(), 0u);
}

TEST(TcpMessageCompressor, RefusesBodiesThatDoNotDecompressToTheAnnouncedLength) {
  TcpMessageCompressor sender(true);
  const std::string body = Repetitive(4000);
  struct Case {
    const char* name;
    std::function<void(TcpActorMessage&)> spoil;
  };
  const Case cases[] = {
      {"announced too long", [](TcpActorMessage& f) { f.uncompressedBodyLength += 1; }},
      {"announced too short", [](TcpActorMessage& f) { f.uncompressedBodyLength -= 1; }},
      {"truncated", [](TcpActorMessage& f) { f.bodyLength -= 3; }},
      {"garbage", [](TcpActorMessage& f) { std::memset(f.body->Data(), 0xF7, f.bodyLength); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = MakeFrame(body);
    sender.CompressBody(*frame);
    ASSERT_NE(frame->uncompressedBodyLength, 0u);
    c.spoil(*frame);
    const uint64_t wire = frame->bodyLength;
    const uint64_t announced = frame->uncompressedBodyLength;
    TcpMessageCompressor receiver(true);
    EXPECT_FALSE(receiver.DecompressBody(*frame));
    EXPECT_EQ(frame->bodyLength, wire);
    EXPECT_EQ(frame->uncompressedBodyLength, announced);
    EXPECT_EQ(receiver.totalBytesIn.load() + receiver.compressedBytesIn.load() + receiver.uncompressedBytesIn.load(),
              0u);
  }
}

}  // namespace
