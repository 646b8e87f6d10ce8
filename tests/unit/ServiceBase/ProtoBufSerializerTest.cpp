#include "Actors/ProtoBufSerializer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Actors/MessageTypeRegistry.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "LogCapture.h"
#include "unit/ServiceBase/EnvelopeTestSupport.h"

namespace {

using ServiceBaseProto::ResponseError;

// A serialisable message that is no protobuf message.
class PlainSerializable : public SerializableMessage<PlainSerializable, 77> {};

// Sets one named logger's level for a test and restores it afterwards.
class ScopedLoggerLevel {
 public:
  ScopedLoggerLevel(const std::string& name, int level)
      : logger_(Poco::Logger::get(name)), saved_(logger_.getLevel()) {
    logger_.setLevel(level);
  }
  ~ScopedLoggerLevel() { logger_.setLevel(saved_); }

 private:
  Poco::Logger& logger_;
  int saved_;
};

std::string Bytes(const MutableBuffer& buffer) { return std::string(buffer.Data(), buffer.Size()); }

class ProtoBufSerializerTest : public ::testing::Test {
 protected:
  ProtoBufSerializerTest() : log_(CapturedLog::Instance()) {}

  // Lines of this test with `part`, as (source, text).
  std::vector<std::pair<std::string, std::string>> Lines(const std::string& part) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const CapturedLog::Line& line : log_.FlushMatching(part)) {
      found.emplace_back(line.source, line.Text());
    }
    return found;
  }

  // Waits for the lines of earlier tests before dropping them.
  void ClearLog() {
    log_.Flush();
    log_.Clear();
  }

  void SetUp() override { ClearLog(); }

  CapturedLog& log_;
  ProtoBufSerializer serializer_;
};

// --- The registry of the envelopes. ---

TEST_F(ProtoBufSerializerTest, RegistryMakesBothEnvelopesFromTheirTypeIds) {
  MessageTypeRegistry& registry = MessageTypeRegistry::Instance();
  EXPECT_TRUE(registry.IsRegistered(10));
  EXPECT_TRUE(registry.IsRegistered(11));
  std::unique_ptr<Message> request(registry.Create(10));
  std::unique_ptr<Message> response(registry.Create(11));
  ASSERT_NE(dynamic_cast<RequestMessage*>(request.get()), nullptr);
  ASSERT_NE(dynamic_cast<ResponseMessage*>(response.get()), nullptr);
  // Each call makes a new message.
  std::unique_ptr<Message> second(registry.Create(10));
  EXPECT_NE(second.get(), request.get());
}

TEST_F(ProtoBufSerializerTest, RegistryRefusesAnUnregisteredId) {
  EXPECT_FALSE(MessageTypeRegistry::Instance().IsRegistered(0));
  EXPECT_EQ(MessageTypeRegistry::Instance().Create(0), nullptr);
  const auto lines = Lines("is not registered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "TypeID 0 is not registered.");
}

// --- Serialising. ---

TEST_F(ProtoBufSerializerTest, ResponseRoundTripsAsItsPlainProtobufEncoding) {
  RequestMessage request;
  request.Envelope().set_request_id(42);
  request.Envelope().set_priority(-3);
  ResponseMessage response(request);
  response.Envelope().set_version_major(3);
  response.Envelope().set_version_minor(1);
  response.Envelope().mutable_error()->set_message("fine");
  response.Envelope().MutableExtension(kTestResponseBody)->set_key("k");
  response.Envelope().MutableExtension(kTestResponseBody)->set_value("v");

  std::unique_ptr<MutableBuffer> buffer = serializer_.Serialize(&response);
  ASSERT_NE(buffer, nullptr);
  // No type id, no length prefix: exactly the protobuf encoding.
  EXPECT_EQ(Bytes(*buffer), response.Envelope().SerializeAsString());

  std::unique_ptr<Message> message = serializer_.Deserialize(11, buffer->Data(), buffer->Size());
  auto* parsed = dynamic_cast<ResponseMessage*>(message.get());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->Envelope().SerializeAsString(), response.Envelope().SerializeAsString());
  EXPECT_EQ(parsed->Envelope().request_id(), 42u);
  EXPECT_EQ(parsed->Envelope().priority(), -3);
  EXPECT_EQ(parsed->Envelope().error().status(), ResponseError::SUCCESS);
  EXPECT_EQ(parsed->Envelope().GetExtension(kTestResponseBody).value(), "v");
  EXPECT_TRUE(Lines("cannot be parsed").empty());
}

TEST_F(ProtoBufSerializerTest, RequestRoundTripKeepsExtensionsAndUnknownFields) {
  RequestMessage request;
  request.Envelope().set_request_id(9);
  request.Envelope().set_version_major(2);
  request.Envelope().set_version_minor(1);
  request.Envelope().set_session_token("session");
  request.Envelope().MutableExtension(kTestRequestBody)->set_key("clock");
  request.Envelope().MutableExtension(kTestRequestBody)->set_value("now");
  const std::string unknown = FromHex("B2 09 01 07");  // extension 150, registered by nobody
  const std::string bytes = request.Envelope().SerializeAsString() + unknown;

  std::unique_ptr<Message> message = serializer_.Deserialize(10, bytes.data(), bytes.size());
  auto* parsed = dynamic_cast<RequestMessage*>(message.get());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->Envelope().session_token(), "session");
  EXPECT_EQ(parsed->Envelope().GetExtension(kTestRequestBody).key(), "clock");

  std::unique_ptr<MutableBuffer> again = serializer_.Serialize(parsed);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Hex(Bytes(*again)), Hex(bytes));
}

TEST_F(ProtoBufSerializerTest, IncompleteMessageIsWrittenAsItIs) {
  // An answer before the service has added its version: required fields are
  // missing, and the receiver's checking parse is what reports it.
  RequestMessage request;
  request.Envelope().set_request_id(42);
  request.Envelope().set_priority(-3);
  ResponseMessage response(request);
  std::unique_ptr<MutableBuffer> buffer = serializer_.Serialize(&response);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Hex(Bytes(*buffer)), "08 2A 12 03 08 E8 07 18 05");
}

// Messages of every size, small ones and those whose storage is reused,
// serialised one after another with earlier buffers still alive or already
// given back: each buffer holds exactly the message's protobuf encoding and
// parses back to it, whatever an earlier, larger message left behind.
TEST_F(ProtoBufSerializerTest, MessagesOfAnySizeAreWrittenAsTheirPlainEncoding) {
  const size_t sizes[] = {10, 64 * 1024 - 20, 64 * 1024, 1 << 20, (1 << 20) - 300, 700 * 1024, 9 << 20};
  std::vector<std::unique_ptr<MutableBuffer>> kept;
  for (const bool keep : {true, false}) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(std::to_string(sizes[i]) + (keep ? " kept" : " given back"));
      RequestMessage request;
      request.Envelope().set_request_id(i + 1);
      request.Envelope().set_version_major(1);
      request.Envelope().set_version_minor(0);
      request.Envelope().set_session_token(std::string(sizes[i], static_cast<char>('a' + i)));
      std::unique_ptr<MutableBuffer> buffer = serializer_.Serialize(&request);
      ASSERT_NE(buffer, nullptr);
      const std::string expected = request.Envelope().SerializeAsString();
      ASSERT_EQ(buffer->Size(), expected.size());
      EXPECT_TRUE(Bytes(*buffer) == expected);
      std::unique_ptr<Message> message =
          serializer_.Deserialize(RequestMessage::kTypeId, buffer->Data(), buffer->Size());
      auto* parsed = dynamic_cast<RequestMessage*>(message.get());
      ASSERT_NE(parsed, nullptr);
      EXPECT_EQ(parsed->Envelope().request_id(), i + 1);
      EXPECT_TRUE(parsed->Envelope().session_token() == request.Envelope().session_token());
      if (keep) {
        kept.push_back(std::move(buffer));
      }
    }
  }
  // Later messages did not write into the buffers still held.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->Data()[kept[i]->Size() - 1], static_cast<char>('a' + i)) << sizes[i];
  }
  EXPECT_TRUE(Lines("cannot be parsed").empty());
}

TEST_F(ProtoBufSerializerTest, EmptyEncodingGivesAnEmptyBuffer) {
  RequestMessage request;
  std::unique_ptr<MutableBuffer> buffer = serializer_.Serialize(&request);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Size(), 0u);
}

TEST_F(ProtoBufSerializerTest, RefusesMessagesThatAreNoProtobuf) {
  PlainSerializable plain;
  EXPECT_EQ(serializer_.Serialize(&plain), nullptr);
  EXPECT_EQ(serializer_.Serialize(nullptr), nullptr);
  const auto lines = Lines("proto buf");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("ProtoBufSerializer"), std::string("Not a proto buf message.")));
}

// --- Deserialising outside input. ---

TEST_F(ProtoBufSerializerTest, UnknownTypeIdLogsTheRegistryLineThenItsOwn) {
  const std::string bytes = FromHex("08 01");
  EXPECT_EQ(serializer_.Deserialize(-7, bytes.data(), bytes.size()), nullptr);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const CapturedLog::Line& line : log_.Flush()) {
    lines.emplace_back(line.source, line.Text());
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "TypeID -7 is not registered.");
  EXPECT_EQ(lines[1],
            std::make_pair(std::string("ProtoBufSerializer"), std::string("No message with type id: -7 found")));
}

TEST_F(ProtoBufSerializerTest, RegisteredClassThatIsNoProtobufGivesNothing) {
  MessageTypeRegistry::Instance().RegisterType<PlainSerializable>(PlainSerializable::kTypeId);
  const std::string bytes = FromHex("08 01");
  EXPECT_EQ(serializer_.Deserialize(PlainSerializable::kTypeId, bytes.data(), bytes.size()), nullptr);
}

TEST_F(ProtoBufSerializerTest, IncompleteBytesStillGiveTheMessageAfterADebugLine) {
  ScopedLoggerLevel level("ProtoBufSerializer", Poco::Message::PRIO_DEBUG);
  RequestMessage request;
  request.Envelope().set_request_id(300);
  request.Envelope().set_version_major(2);
  request.Envelope().set_version_minor(1);
  request.Envelope().set_session_token("token");
  const std::string full = request.Envelope().SerializeAsString();

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> expectedId;  // what the parser got to, where defined
  };
  const Case cases[] = {
      {"truncated in the token", full.substr(0, full.size() - 2), 300},
      {"truncated in the id", full.substr(0, 2), std::nullopt},
      {"missing required fields", FromHex("08 05"), 5},
      {"empty", "", 0},
      {"bad tag", FromHex("08 05 00"), 5},
  };
  for (const Case& c : cases) {
    ClearLog();
    std::unique_ptr<Message> message = serializer_.Deserialize(10, c.bytes.data(), c.bytes.size());
    auto* parsed = dynamic_cast<RequestMessage*>(message.get());
    ASSERT_NE(parsed, nullptr) << c.name;
    if (c.expectedId) {
      EXPECT_EQ(parsed->Envelope().request_id(), *c.expectedId) << c.name;
    }
    const auto lines = Lines("cannot be parsed");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], std::make_pair(std::string("ProtoBufSerializer"),
                                       std::string("Received a message, that cannot be parsed.")));
  }
}

TEST_F(ProtoBufSerializerTest, CompleteBytesParseWithoutALine) {
  ScopedLoggerLevel level("ProtoBufSerializer", Poco::Message::PRIO_DEBUG);
  const std::string bytes = FromHex("08 01 12 03 08 E8 07 20 01 28 02");
  std::unique_ptr<Message> message = serializer_.Deserialize(11, bytes.data(), bytes.size());
  ASSERT_NE(dynamic_cast<ResponseMessage*>(message.get()), nullptr);
  EXPECT_TRUE(Lines("cannot be parsed").empty());
}

TEST_F(ProtoBufSerializerTest, SizeBeyondWhatProtobufTakesIsNotParsed) {
  ScopedLoggerLevel level("ProtoBufSerializer", Poco::Message::PRIO_DEBUG);
  // Only the size matters: the parse must refuse it before reading a byte,
  // rather than wrap it into the count of a shorter prefix.
  const std::string bytes = FromHex("08 01 18 02 20 01");
  const size_t wrapping = (size_t{1} << 32) + bytes.size();
  std::unique_ptr<Message> message = serializer_.Deserialize(10, bytes.data(), wrapping);
  auto* parsed = dynamic_cast<RequestMessage*>(message.get());
  ASSERT_NE(parsed, nullptr);
  EXPECT_FALSE(parsed->Envelope().has_request_id());
  EXPECT_EQ(Lines("cannot be parsed").size(), 1u);
}

}  // namespace
