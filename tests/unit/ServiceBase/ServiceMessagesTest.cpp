#include "Service/ServiceBase/ServiceMessages.h"

#include <chrono>
#include <list>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "unit/ServiceBase/EnvelopeTestSupport.h"

namespace {

using ServiceBaseProto::KeyValueMsg;
using ServiceBaseProto::RequestMsg;
using ServiceBaseProto::ResponseError;
using ServiceBaseProto::ResponseMsg;

void FillCompleteRequest(RequestMessage& request) {
  request.Envelope().set_request_id(42);
  request.Envelope().set_priority(-3);
  request.Envelope().set_version_major(2);
  request.Envelope().set_version_minor(1);
  request.Envelope().set_version_build(7);
  request.Envelope().set_session_token("tok");
  request.Envelope().set_timeout_ms(5000);
}

// --- Wire contract: every field's number, wire type and encoding. ---

TEST(ServiceMessagesWireTest, RequestFieldsEncodeInNumberOrderWithTheirWireTypes) {
  RequestMessage request;
  request.Envelope().set_timeout_ms(5000);  // set out of order on purpose
  request.Envelope().set_session_token("tok");
  request.Envelope().set_version_build(7);
  request.Envelope().set_version_minor(1);
  request.Envelope().set_version_major(2);
  request.Envelope().set_priority(-3);
  request.Envelope().set_request_id(42);

  EXPECT_EQ(Hex(request.Envelope().SerializeAsString()),
            "08 2A "           // 1: varint 42
            "10 05 "           // 2: zigzag -3
            "18 02 "           // 3: varint 2
            "20 01 "           // 4: varint 1
            "28 07 "           // 5: varint 7
            "32 03 74 6F 6B "  // 6: length-delimited "tok"
            "38 88 27");       // 7: varint 5000
}

TEST(ServiceMessagesWireTest, ResponseFieldsEncodeInNumberOrderWithTheirWireTypes) {
  ResponseMessage response;
  response.Envelope().set_version_build(9);
  response.Envelope().set_version_minor(5);
  response.Envelope().set_version_major(4);
  response.Envelope().set_priority(10);
  response.Envelope().mutable_error()->set_message("no");
  response.Envelope().mutable_error()->set_status(ResponseError::EPOCH_ERROR);
  response.Envelope().set_request_id(1);

  EXPECT_EQ(Hex(response.Envelope().SerializeAsString()),
            "08 01 "                    // 1: request id
            "12 06 08 07 12 02 6E 6F "  // 2: error {1: status 7, 2: "no"}
            "18 14 "                    // 3: zigzag 10
            "20 04 28 05 30 09");       // 4, 5, 6: versions
}

TEST(ServiceMessagesWireTest, VersionFieldsAreUnsigned32BitVarints) {
  RequestMessage request;
  request.Envelope().set_request_id(1);
  request.Envelope().set_version_major(0xFFFFFFFFu);
  request.Envelope().set_version_minor(0);
  // Five bytes: an unsigned value is never sign-extended to ten.
  EXPECT_EQ(Hex(request.Envelope().SerializeAsString()), "08 01 18 FF FF FF FF 0F 20 00");
}

TEST(ServiceMessagesWireTest, PrioritiesUseZigzagOverTheWholeRange) {
  struct Case {
    int32_t priority;
    std::string bytes;
  };
  const std::vector<Case> cases = {{0, "10 00"}, {-1, "10 01"}, {1, "10 02"}, {-128, "10 FF 01"}, {127, "10 FE 01"}};
  for (const Case& c : cases) {
    RequestMsg request;
    request.set_priority(c.priority);
    EXPECT_EQ(Hex(request.SerializePartialAsString()), c.bytes) << c.priority;
  }
}

TEST(ServiceMessagesWireTest, KeyValueFieldsAreBytes) {
  KeyValueMsg pair;
  pair.set_key(std::string("k\0\xff", 3));
  pair.set_value("");
  EXPECT_EQ(Hex(pair.SerializeAsString()), "0A 03 6B 00 FF 12 00");

  KeyValueMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(pair.SerializeAsString()));
  EXPECT_EQ(parsed.key(), std::string("k\0\xff", 3));
}

TEST(ServiceMessagesWireTest, TypeNamesArePackageQualified) {
  EXPECT_EQ(RequestMessage().Envelope().GetTypeName(), "ServiceBaseProto.RequestMsg");
  EXPECT_EQ(ResponseMessage().Envelope().GetTypeName(), "ServiceBaseProto.ResponseMsg");
  EXPECT_EQ(ResponseError().GetTypeName(), "ServiceBaseProto.ResponseError");
  EXPECT_EQ(KeyValueMsg().GetTypeName(), "ServiceBaseProto.KeyValueMsg");
}

TEST(ServiceMessagesWireTest, DefaultsAreZeroEmptyAndUnknown) {
  RequestMessage request;
  EXPECT_EQ(request.Envelope().request_id(), 0u);
  EXPECT_EQ(request.Envelope().priority(), 0);
  EXPECT_EQ(request.Envelope().timeout_ms(), 0u);
  EXPECT_EQ(request.Envelope().session_token(), "");
  EXPECT_EQ(request.Envelope().ByteSizeLong(), 0u);
  ResponseMessage response;
  EXPECT_EQ(response.Envelope().error().status(), ResponseError::UNKNOWN);
  EXPECT_EQ(response.Envelope().error().message(), "");
}

// --- Required fields: the checking parse. ---

struct MissingFieldCase {
  const char* name;
  bool request;  // else a response
  std::string hex;
};

class ServiceMessagesRequiredFieldTest : public ::testing::TestWithParam<MissingFieldCase> {};

TEST_P(ServiceMessagesRequiredFieldTest, CheckingParseFailsButKeepsWhatItRead) {
  const std::string bytes = FromHex(GetParam().hex);
  if (GetParam().request) {
    RequestMessage request;
    EXPECT_FALSE(request.Envelope().ParseFromString(bytes));
    RequestMessage partial;
    EXPECT_TRUE(partial.Envelope().ParsePartialFromString(bytes));
    EXPECT_FALSE(partial.Envelope().IsInitialized());
  } else {
    ResponseMessage response;
    EXPECT_FALSE(response.Envelope().ParseFromString(bytes));
    ResponseMessage partial;
    EXPECT_TRUE(partial.Envelope().ParsePartialFromString(bytes));
    EXPECT_FALSE(partial.Envelope().IsInitialized());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, ServiceMessagesRequiredFieldTest,
    ::testing::Values(MissingFieldCase{"RequestWithoutId", true, "18 02 20 01"},
                      MissingFieldCase{"RequestWithoutMajor", true, "08 01 20 01"},
                      MissingFieldCase{"RequestWithoutMinor", true, "08 01 18 02"},
                      MissingFieldCase{"RequestEmpty", true, ""},
                      MissingFieldCase{"ResponseWithoutId", false, "12 03 08 E8 07 20 01 28 02"},
                      MissingFieldCase{"ResponseWithoutError", false, "08 01 20 01 28 02"},
                      MissingFieldCase{"ResponseWithoutErrorStatus", false, "08 01 12 02 12 00 20 01 28 02"},
                      MissingFieldCase{"ResponseWithoutMajor", false, "08 01 12 03 08 E8 07 28 02"},
                      MissingFieldCase{"ResponseWithoutMinor", false, "08 01 12 03 08 E8 07 20 01"},
                      // Status 9 is no valid value: kept aside, so status is missing.
                      MissingFieldCase{"ResponseWithInvalidStatus", false, "08 01 12 02 08 09 20 01 28 02"}),
    [](const ::testing::TestParamInfo<MissingFieldCase>& info) { return info.param.name; });

TEST(ServiceMessagesRequiredTest, VersionWithoutBuildStillCompletesARequest) {
  RequestMessage request;
  request.Envelope().set_request_id(5);
  request.Envelope().set_version_major(2);
  request.Envelope().set_version_minor(1);
  EXPECT_TRUE(request.Envelope().IsInitialized());
  EXPECT_EQ(Hex(request.Envelope().SerializeAsString()), "08 05 18 02 20 01");

  RequestMessage parsed;
  ASSERT_TRUE(parsed.Envelope().ParseFromString(request.Envelope().SerializeAsString()));
  EXPECT_TRUE(parsed.Envelope().has_version_major());
  EXPECT_TRUE(parsed.Envelope().has_version_minor());
  EXPECT_FALSE(parsed.Envelope().has_version_build());
}

TEST(ServiceMessagesRequiredTest, KeyValueNeedsBothFields) {
  KeyValueMsg pair;
  EXPECT_FALSE(pair.ParseFromString(FromHex("0A 01 6B")));
  EXPECT_TRUE(pair.ParseFromString(FromHex("0A 01 6B 12 00")));
}

TEST(ServiceMessagesRequiredTest, InvalidStatusIsKeptAsUnknownFieldAndWrittenBack) {
  const std::string bytes = FromHex("08 01 12 02 08 09 20 01 28 02");
  ResponseMessage response;
  ASSERT_TRUE(response.Envelope().ParsePartialFromString(bytes));
  EXPECT_FALSE(response.Envelope().error().has_status());
  EXPECT_EQ(response.Envelope().error().status(), ResponseError::UNKNOWN);
  EXPECT_EQ(Hex(response.Envelope().SerializePartialAsString()), Hex(bytes));
}

// --- Status enumeration. ---

TEST(ServiceMessagesStatusTest, NamesValuesAndValidity) {
  struct Case {
    int value;
    const char* name;
  };
  const std::vector<Case> cases = {{0, "UNKNOWN"},      {1, "INTERNAL_ERROR"},   {2, "IO_ERROR"},
                                   {3, "INVALID_KEY"},  {4, "INVALID_ARGUMENT"}, {5, "INVALID_STATE"},
                                   {6, "UNAUTHORIZED"}, {7, "EPOCH_ERROR"},      {8, "TERMINATE_CLIENT"},
                                   {1000, "SUCCESS"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(ResponseError::Status_IsValid(c.value)) << c.value;
    EXPECT_EQ(ResponseError::Status_Name(c.value), c.name);
    ResponseError::Status parsed = ResponseError::UNKNOWN;
    ASSERT_TRUE(ResponseError::Status_Parse(c.name, &parsed)) << c.name;
    EXPECT_EQ(static_cast<int>(parsed), c.value);
  }
  for (int invalid : {-1, 9, 999, 1001}) {
    EXPECT_FALSE(ResponseError::Status_IsValid(invalid)) << invalid;
  }
  ResponseError::Status parsed = ResponseError::UNKNOWN;
  EXPECT_FALSE(ResponseError::Status_Parse("success", &parsed));
  EXPECT_FALSE(ResponseError::Status_Parse("", &parsed));
}

// --- Extensions: the services' bodies ride in the envelope. ---

TEST(ServiceMessagesExtensionTest, RequestRoundTripKeepsRegisteredAndUnknownExtensions) {
  RequestMessage request;
  FillCompleteRequest(request);
  KeyValueMsg* body = request.Envelope().MutableExtension(kTestRequestBody);
  body->set_key("clock");
  body->set_value("now");
  // Extension 150 is registered by nobody: append it as raw bytes after the
  // envelope (150 << 3 | 2 as a varint: B2 09).
  const std::string unknown = FromHex("B2 09 02 AA BB");
  const std::string bytes = request.Envelope().SerializeAsString() + unknown;

  RequestMessage parsed;
  ASSERT_TRUE(parsed.Envelope().ParseFromString(bytes));
  EXPECT_EQ(parsed.Envelope().request_id(), 42u);
  ASSERT_TRUE(parsed.Envelope().HasExtension(kTestRequestBody));
  EXPECT_EQ(parsed.Envelope().GetExtension(kTestRequestBody).key(), "clock");
  EXPECT_EQ(parsed.Envelope().GetExtension(kTestRequestBody).value(), "now");
  // Fields, then extensions by number, then the unknown field as received.
  EXPECT_EQ(Hex(parsed.Envelope().SerializeAsString()), Hex(bytes));
  EXPECT_EQ(Hex(parsed.Envelope().SerializeAsString().substr(bytes.size() - unknown.size())), Hex(unknown));
}

TEST(ServiceMessagesExtensionTest, ResponseAndErrorExtensionsRoundTrip) {
  RequestMessage request;
  FillCompleteRequest(request);
  ResponseMessage response(request);
  response.Envelope().set_version_major(3);
  response.Envelope().set_version_minor(0);
  response.Envelope().mutable_error()->set_status(ResponseError::INVALID_STATE);
  response.Envelope().mutable_error()->MutableExtension(kTestConflict)->set_key("k");
  response.Envelope().mutable_error()->MutableExtension(kTestConflict)->set_value("v");
  response.Envelope().MutableExtension(kTestResponseBody)->set_key("a");
  response.Envelope().MutableExtension(kTestResponseBody)->set_value("b");

  ResponseMessage parsed;
  ASSERT_TRUE(parsed.Envelope().ParseFromString(response.Envelope().SerializeAsString()));
  EXPECT_EQ(parsed.Envelope().error().status(), ResponseError::INVALID_STATE);
  EXPECT_EQ(parsed.Envelope().error().GetExtension(kTestConflict).key(), "k");
  EXPECT_EQ(parsed.Envelope().GetExtension(kTestResponseBody).value(), "b");
  EXPECT_EQ(parsed.Envelope().SerializeAsString(), response.Envelope().SerializeAsString());
}

TEST(ServiceMessagesExtensionTest, AbsentExtensionReadsAsDefaultInstance) {
  ResponseMessage response;
  EXPECT_FALSE(response.Envelope().HasExtension(kTestResponseBody));
  EXPECT_EQ(&response.Envelope().GetExtension(kTestResponseBody), &KeyValueMsg::default_instance());
}

// --- The actor-message side of the envelopes. ---

TEST(RequestMessageTest, NewRequestIsEmptyWithPriorityZeroAndCreationTime) {
  const auto before = std::chrono::system_clock::now();
  RequestMessage request;
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(request.GetTypeId(), 10);
  EXPECT_EQ(request.GetPriority(), 0);
  EXPECT_EQ(request.GetSender(), nullptr);
  EXPECT_EQ(request.GetName(), "");
  EXPECT_FALSE(request.Envelope().has_priority());
  EXPECT_GE(request.GetCreationTime(), before);
  EXPECT_LE(request.GetCreationTime(), after);
}

TEST(RequestMessageTest, MessagePriorityIsApartFromTheWireField) {
  RequestMessage request;
  request.SetPriority(-5);
  EXPECT_EQ(request.GetPriority(), -5);
  EXPECT_FALSE(request.Envelope().has_priority());
  request.Envelope().set_priority(10);
  EXPECT_EQ(request.GetPriority(), -5);
}

TEST(RequestMessageTest, ParsePriorityTakesValuesInRange) {
  for (int32_t value : {-128, -5, 0, 10, 127}) {
    RequestMessage request;
    request.Envelope().set_priority(value);
    request.ParsePriority();
    EXPECT_EQ(request.GetPriority(), value);
  }
}

TEST(RequestMessageTest, ParsePriorityRefusesValuesOutOfRange) {
  for (int32_t value : {-129, 128, 1000, INT32_MIN}) {
    RequestMessage request;
    request.SetPriority(5);
    request.Envelope().set_priority(value);
    try {
      request.ParsePriority();
      ADD_FAILURE() << "no exception for " << value;
    } catch (const InvalidArgumentException& e) {
      const auto* details = dynamic_cast<const ExceptionWrapperBase*>(&e);
      ASSERT_NE(details, nullptr);
      EXPECT_STREQ(details->GetOriginalMessage(), "Invalid argument");
      EXPECT_STREQ(details->Function(), "void RequestMessage::ParsePriority()");
      EXPECT_EQ(details->AdditionalArguments(), std::list<std::string>{std::to_string(value)});
    }
    EXPECT_EQ(request.GetPriority(), 5);
  }
}

TEST(RequestMessageTest, ParsePriorityWithoutTheFieldChangesNothing) {
  RequestMessage request;
  request.SetPriority(5);
  request.ParsePriority();
  EXPECT_EQ(request.GetPriority(), 5);
}

TEST(ResponseMessageTest, AnswerToARequestEncodesAsTheEnvelopeBeforeTheVersion) {
  RequestMessage request;
  request.Envelope().set_request_id(42);
  request.Envelope().set_priority(-3);
  request.SetPriority(-5);

  ResponseMessage response(request);
  EXPECT_EQ(response.GetTypeId(), 11);
  EXPECT_EQ(response.GetPriority(), -5);
  EXPECT_EQ(response.GetSender(), nullptr);
  EXPECT_EQ(response.Envelope().error().status(), ResponseError::SUCCESS);
  EXPECT_EQ(Hex(response.Envelope().SerializePartialAsString()), "08 2A 12 03 08 E8 07 18 05");
  // The versions are the answering service's to add.
  EXPECT_FALSE(response.Envelope().IsInitialized());
}

TEST(ResponseMessageTest, AnswerToARequestWithoutPriorityHasNoPriorityField) {
  RequestMessage request;
  request.Envelope().set_request_id(7);
  request.SetPriority(10);
  ResponseMessage response(request);
  EXPECT_FALSE(response.Envelope().has_priority());
  EXPECT_EQ(response.GetPriority(), 10);
  EXPECT_EQ(Hex(response.Envelope().SerializePartialAsString()), "08 07 12 03 08 E8 07");
}

TEST(ResponseMessageTest, NewResponseIsEmptyWithPriorityZero) {
  ResponseMessage response;
  EXPECT_EQ(response.GetPriority(), 0);
  EXPECT_FALSE(response.Envelope().has_error());
  response.SetPriority(5);
  EXPECT_EQ(response.GetPriority(), 5);
}

}  // namespace
