#include "Actors/TcpTransport/TcpMessage.h"

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "DevSupport/DebugPointManager.h"
#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

// A received frame: the fixed header decoded, then the optional header and
// body put where the reader puts them and the optional header parsed.
struct Received {
  bool headerAccepted = false;
  bool optionalAccepted = false;
  std::unique_ptr<TcpActorMessage> frame = std::make_unique<TcpActorMessage>();
};

Received Receive(const std::string& bytes) {
  Received result;
  TcpActorMessage& frame = *result.frame;
  std::memcpy(frame.GetHeaderBuffer().Data(), bytes.data(), kTcpFixedHeaderLength);
  result.headerAccepted = frame.DecodeHeader();
  if (!result.headerAccepted) {
    return result;
  }
  const std::string rest = bytes.substr(kTcpFixedHeaderLength);
  if (frame.optionalHeaderLength > 0) {
    frame.optionalHeader = std::make_unique<MutableBuffer>(frame.optionalHeaderLength);
    std::memcpy(frame.optionalHeader->Data(), rest.data(), frame.optionalHeaderLength);
  }
  frame.body = std::make_unique<MutableBuffer>(
      MemRange(rest.data() + frame.optionalHeaderLength, rest.size() - frame.optionalHeaderLength));
  result.optionalAccepted = frame.ParseOptionalHeader();
  return result;
}

// A frame of type 10 with the optional header `optional` (its length taken
// as given) and a one-byte body.
std::string WithOptionalHeader(const std::string& optional) {
  return FixedHeader(10, static_cast<uint16_t>(8 + optional.size()), 1) + optional + "B";
}

struct CounterSnapshot {
  uint64_t invalidMessageType, headerTooShort, invalidOptHeader, invalidHeaderLength, noBody, bodyTooLong;
  static CounterSnapshot Take() {
    const TcpMessageErrorCounters& c = TcpMessageErrorCounters::Instance();
    return {c.invalidMessageType.load(),  c.headerTooShort.load(), c.invalidOptHeader.load(),
            c.invalidHeaderLength.load(), c.noBody.load(),         c.bodyTooLong.load()};
  }
  CounterSnapshot Minus(const CounterSnapshot& before) const {
    return {invalidMessageType - before.invalidMessageType,
            headerTooShort - before.headerTooShort,
            invalidOptHeader - before.invalidOptHeader,
            invalidHeaderLength - before.invalidHeaderLength,
            noBody - before.noBody,
            bodyTooLong - before.bodyTooLong};
  }
  uint64_t Total() const {
    return invalidMessageType + headerTooShort + invalidOptHeader + invalidHeaderLength + noBody + bodyTooLong;
  }
};

TEST(TcpFrameWriter, FrameWithoutNamesIsTheFixedHeaderAndTheBody) {
  auto frame = MakeFrame("hello");
  const std::string bytes = FrameBytes(*frame);
  EXPECT_EQ(frame->GetHeaderLength(), 8u);
  EXPECT_EQ(frame->optionalHeaderLength, 0u);
  EXPECT_EQ(frame->optionalHeader, nullptr);
  EXPECT_EQ(bytes, FixedHeader(10, 8, 5) + "hello");
}

TEST(TcpFrameWriter, WritesRecordsInOrderPaddedToFourBytes) {
  auto frame = MakeFrame(std::string(7, 'z'), "abc", "x");
  frame->uncompressedBodyLength = 1000;
  const std::string bytes = FrameBytes(*frame);
  EXPECT_EQ(frame->GetHeaderLength(), 28u);
  EXPECT_EQ(bytes.substr(0, 8), FixedHeader(10, 28, 7));
  EXPECT_EQ(bytes.substr(8, 20), Bytes({0x01, 0x00, 0x00, 0x07, 'a',  'b',  'c',  0x02, 0x00, 0x00,
                                        0x05, 'x',  0x03, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00}));
  EXPECT_EQ(bytes.substr(28), std::string(7, 'z'));
}

TEST(TcpFrameWriter, FramesReadBackWithTheirFields) {
  struct Case {
    std::string sender;
    std::string destination;
    uint64_t uncompressed;
    size_t optionalLength;
  };
  const Case cases[] = {
      {"", "", 0, 0},
      {"a", "", 0, 8},
      {"", "Service", 0, 12},
      {"ab", "cd", 0, 12},
      {"", "", 77, 8},
      {"Sender", "/RendezvousService", 123456, 40},
      {std::string(300, 's'), "d", 5, 316},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender + "|" + c.destination);
    auto frame = MakeFrame("payload", c.sender, c.destination, 7);
    frame->uncompressedBodyLength = c.uncompressed;
    EXPECT_EQ(frame->GetOptionalHeaderLength(), c.optionalLength);
    const Received received = Receive(FrameBytes(*frame));
    ASSERT_TRUE(received.headerAccepted);
    ASSERT_TRUE(received.optionalAccepted);
    EXPECT_EQ(received.frame->messageType, 10);
    EXPECT_EQ(received.frame->senderName, c.sender);
    EXPECT_EQ(received.frame->destinationName, c.destination);
    EXPECT_EQ(received.frame->uncompressedBodyLength, c.uncompressed);
    EXPECT_EQ(received.frame->optionalHeaderLength, c.optionalLength);
    EXPECT_EQ(received.frame->priority, 0) << "priority is not on the wire";
    EXPECT_EQ(BodyText(*received.frame), "payload");
  }
}

TEST(TcpFrameWriter, HeaderLivesInsideTheMessage) {
  TcpActorMessage frame;
  const MemRange header = frame.GetHeaderBuffer();
  EXPECT_EQ(header.Size(), 8u);
  EXPECT_EQ(header.Data(), reinterpret_cast<char*>(frame.header));
}

TEST(TcpFrameWriter, DebugConditionDamagesTheHeaderLength) {
  DebugPointManager::Enable();
  const auto control = DebugPointManager::Instance().GetControl();
  struct Case {
    std::string sender;
    uint16_t expected;
  };
  // 8 -> 0xFF07; 28 -> 0xFF1B; 260 -> 4 (H - 256).
  const Case cases[] = {{"", 0xFF07}, {"abcdefghijklmnop", 0xFF1B}, {std::string(248, 'q'), 4}};
  for (const Case& c : cases) {
    control->ResetCondition("WrongTotalHeaderLength");
    control->SetCondition("WrongTotalHeaderLength", 1);
    auto frame = MakeFrame("b", c.sender);
    frame->WriteHeader();
    EXPECT_EQ((frame->header[2] << 8) | frame->header[3], c.expected);
    // Used up: the next frame is written correctly.
    auto next = MakeFrame("b");
    next->WriteHeader();
    EXPECT_EQ((next->header[2] << 8) | next->header[3], 8);
  }
  control->ResetCondition("WrongTotalHeaderLength");
}

TEST(TcpFrameReader, RefusesBadFixedHeadersWithOneCounterEach) {
  struct Case {
    const char* name;
    uint16_t type;
    uint16_t headerLength;
    uint32_t bodyLength;
    bool accepted;
    uint64_t CounterSnapshot::*counter;
  };
  const Case cases[] = {
      {"no body", 10, 8, 0, false, &CounterSnapshot::noBody},
      {"no body and short header", 10, 7, 0, false, &CounterSnapshot::noBody},
      {"header 7", 10, 7, 1, false, &CounterSnapshot::headerTooShort},
      {"header 0", 11, 0, 9, false, &CounterSnapshot::headerTooShort},
      {"type 12", 12, 8, 1, false, &CounterSnapshot::invalidMessageType},
      {"type 0xFFFF", 0xFFFF, 8, 1, false, &CounterSnapshot::invalidMessageType},
      {"body one above the limit", 10, 8, 41943041, false, &CounterSnapshot::bodyTooLong},
      {"body at the limit", 10, 8, 41943040, true, nullptr},
      {"minimal frame", 10, 8, 1, true, nullptr},
      {"response", 11, 12, 3, true, nullptr},
      {"header not a multiple of 4", 10, 13, 3, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CounterSnapshot before = CounterSnapshot::Take();
    TcpActorMessage frame;
    std::memcpy(frame.GetHeaderBuffer().Data(), FixedHeader(c.type, c.headerLength, c.bodyLength).data(), 8);
    EXPECT_EQ(frame.DecodeHeader(), c.accepted);
    const CounterSnapshot delta = CounterSnapshot::Take().Minus(before);
    if (c.accepted) {
      EXPECT_EQ(delta.Total(), 0u);
      EXPECT_EQ(frame.optionalHeaderLength, c.headerLength - 8u);
      EXPECT_EQ(frame.bodyLength, c.bodyLength);
    } else {
      EXPECT_EQ(delta.Total(), 1u);
      EXPECT_EQ(delta.*(c.counter), 1u);
    }
  }
}

TEST(TcpFrameReader, ParsesOrRefusesOptionalHeaders) {
  struct Case {
    const char* name;
    std::string optional;
    bool accepted;
    uint64_t CounterSnapshot::*counter;
    std::string sender;
    std::string destination;
    uint64_t uncompressed;
  };
  const Case cases[] = {
      {"padding first", Bytes({0, 0, 0, 0}), true, nullptr, "", "", 0},
      {"unknown record after sender", Bytes({1, 0, 0, 5, 'S', 4, 9, 9, 9, 9, 9, 9}), true, nullptr, "S", "", 0},
      {"records end exactly", Bytes({1, 0, 0, 5, 'A', 2, 0, 0, 5, 'B', 3, 1, 0, 0, 0, 9}), true, nullptr, "A", "B",
       9},
      {"second destination wins", Bytes({2, 0, 0, 5, 'x', 2, 0, 0, 5, 'y', 0, 0}), true, nullptr, "", "y", 0},
      {"compression flag 0", Bytes({3, 0, 0, 0, 0, 7, 0, 0}), true, nullptr, "", "", 0},
      {"second byte of a name record ignored", Bytes({1, 0x55, 0, 6, 'o', 'k', 0, 0}), true, nullptr, "ok", "", 0},
      {"header length not a multiple of 4", Bytes({2, 0, 0, 5, 'z'}), true, nullptr, "", "z", 0},
      {"name record of length 4", Bytes({1, 0, 0, 4, 0, 0, 0, 0}), false, &CounterSnapshot::invalidOptHeader, "", "",
       0},
      {"name record longer than the optional header", Bytes({1, 0, 0, 9, 'a', 'b', 'c', 'd'}), false,
       &CounterSnapshot::invalidOptHeader, "", "", 0},
      {"last name record past the remaining bytes", Bytes({2, 0, 0, 5, 'q', 1, 0, 0, 8, 'a', 'b', 'c'}), false,
       &CounterSnapshot::invalidHeaderLength, "", "", 0},
      {"name record head cut after a record", Bytes({2, 0, 0, 5, 'q', 1, 0, 0}), false,
       &CounterSnapshot::invalidHeaderLength, "", "q", 0},
      {"compression flag 2", Bytes({3, 2, 0, 0, 0, 1, 0, 0}), false, &CounterSnapshot::invalidOptHeader, "", "", 0},
      {"compression record cut", Bytes({2, 0, 0, 6, 'a', 'b', 3, 1, 0, 0}), false,
       &CounterSnapshot::invalidHeaderLength, "", "ab", 0},
      {"compression record of one byte", Bytes({2, 0, 0, 7, 'a', 'b', 'c', 3}), false,
       &CounterSnapshot::invalidHeaderLength, "", "abc", 0},
      {"uncompressed length beyond the body limit", Bytes({3, 1, 0x02, 0x80, 0x00, 0x01, 0, 0}), false,
       &CounterSnapshot::invalidOptHeader, "", "", 0},
      {"uncompressed length at the body limit", Bytes({3, 1, 0x02, 0x80, 0x00, 0x00, 0, 0}), true, nullptr, "", "",
       41943040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CounterSnapshot before = CounterSnapshot::Take();
    const Received received = Receive(WithOptionalHeader(c.optional));
    ASSERT_TRUE(received.headerAccepted);
    EXPECT_EQ(received.optionalAccepted, c.accepted);
    const CounterSnapshot delta = CounterSnapshot::Take().Minus(before);
    if (c.accepted) {
      EXPECT_EQ(delta.Total(), 0u);
      EXPECT_EQ(received.frame->senderName, c.sender);
      EXPECT_EQ(received.frame->destinationName, c.destination);
      EXPECT_EQ(received.frame->uncompressedBodyLength, c.uncompressed);
    } else {
      EXPECT_EQ(delta.Total(), 1u);
      EXPECT_EQ(delta.*(c.counter), 1u);
    }
  }
}

TEST(TcpFrameReader, RefusesAnOptionalHeaderItWasNotGivenRoomFor) {
  TcpActorMessage frame;
  frame.optionalHeaderLength = 8;
  EXPECT_FALSE(frame.ParseOptionalHeader());
  frame.optionalHeader = std::make_unique<MutableBuffer>(4);
  EXPECT_FALSE(frame.ParseOptionalHeader());
}

TEST(TcpFrameReader, LogsTheFirstAndEveryTwentyFifthRefusalOfAKind) {
  LogCapture root("");
  std::atomic<uint64_t>& counter = TcpMessageErrorCounters::Instance().invalidMessageType;
  const auto refuse = [] {
    TcpActorMessage frame;
    std::memcpy(frame.GetHeaderBuffer().Data(), FixedHeader(12, 8, 1).data(), 8);
    EXPECT_FALSE(frame.DecodeHeader());
  };
  // Brings the process-wide counter to a multiple of 25: the next refusal is
  // the 1st (26th, 51st ...) of its round.
  while (counter.load() % 25 != 0) {
    refuse();
  }
  root.Clear();
  const uint64_t first = counter.load() + 1;
  for (int i = 0; i < 26; ++i) {
    refuse();
  }
  const auto lines = root.Matching(" messages with invalid type");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Received " + std::to_string(first) + " messages with invalid type");
  EXPECT_EQ(lines[1], "Received " + std::to_string(first + 25) + " messages with invalid type");
  for (const auto& [priority, text] : root.Lines()) {
    if (text.find(" messages with invalid type") != std::string::npos) {
      EXPECT_EQ(priority, Poco::Message::PRIO_ERROR);
    }
  }
}

TEST(TcpFrameReader, TraceLineNamesTheBodyLength) {
  LogCapture root("");
  TcpActorMessage frame;
  std::memcpy(frame.GetHeaderBuffer().Data(), FixedHeader(11, 8, 4242).data(), 8);
  ASSERT_TRUE(frame.DecodeHeader());
  EXPECT_EQ(root.Count("Received TCP message with length: 4242"), 1);
}

// A subclass like the WebSocket carrier's message.
class DerivedFrame : public TcpActorMessage {};

TEST(TcpFrameClone, CopiesEveryFieldIntoIndependentBuffers) {
  DerivedFrame original;
  original.messageType = 11;
  original.senderName = "from";
  original.destinationName = "to";
  original.priority = -5;
  original.uncompressedBodyLength = 99;
  original.body = std::make_unique<MutableBuffer>(MemRange("body!", 5));
  original.bodyLength = 5;
  original.WriteHeader();

  std::unique_ptr<TcpMessage> copy = original.Clone();
  const TcpMessage& copied = *copy;
  ASSERT_EQ(typeid(copied), typeid(TcpActorMessage));
  auto& clone = static_cast<TcpActorMessage&>(*copy);
  EXPECT_EQ(std::memcmp(clone.header, original.header, 8), 0);
  EXPECT_EQ(clone.messageType, 11);
  EXPECT_EQ(clone.senderName, "from");
  EXPECT_EQ(clone.destinationName, "to");
  EXPECT_EQ(clone.priority, -5);
  EXPECT_EQ(clone.uncompressedBodyLength, 99u);
  EXPECT_EQ(clone.optionalHeaderLength, original.optionalHeaderLength);
  ASSERT_NE(clone.optionalHeader, nullptr);
  EXPECT_NE(clone.optionalHeader->Data(), original.optionalHeader->Data());
  EXPECT_EQ(
      std::memcmp(clone.optionalHeader->Data(), original.optionalHeader->Data(), original.optionalHeaderLength), 0);
  ASSERT_NE(clone.body, nullptr);
  EXPECT_NE(clone.body->Data(), original.body->Data());
  EXPECT_EQ(BodyText(clone), "body!");

  TcpActorMessage empty;
  auto emptyCopy = empty.Clone();
  EXPECT_EQ(emptyCopy->body, nullptr);
  EXPECT_EQ(emptyCopy->optionalHeader, nullptr);
}

TEST(TcpFrameFactory, MakesFreshActorMessages) {
  TcpActorMessageFactory factory;
  std::unique_ptr<TcpMessage> message = factory.CreateMessage();
  auto* frame = dynamic_cast<TcpActorMessage*>(message.get());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->body, nullptr);
  EXPECT_EQ(frame->optionalHeader, nullptr);
  EXPECT_EQ(frame->bodyLength, 0u);
  EXPECT_EQ(frame->messageType, 0);
  EXPECT_EQ(frame->priority, 0);
  for (unsigned char byte : frame->header) {
    EXPECT_EQ(byte, 0);
  }
}

}  // namespace
