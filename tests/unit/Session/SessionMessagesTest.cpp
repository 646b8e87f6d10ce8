/*
 * Pins down the bytes and the completeness rules of the login messages without running a service.
 * Small builders make one message each, and the first tests compare their bytes and schema names
 * with fixed values. The later tests build an answer envelope, pass its bytes through the
 * serializer's Deserialize and hand the result to RequireCompleteAnswer. Parsing and checking are
 * two steps: an answer with gaps still parses, and the refusal comes from the check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Actors/ProtoBufSerializer.h"
#include "AuthMessage.pb.h"
#include "Common/Exceptions.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Session/CompleteAnswer.h"
#include "SessionRequest.pb.h"
#include "ThrownBy.h"
#include "WireBytes.h"

namespace {

struct WireCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// The tokens are set to empty strings on purpose: assigning a value marks the field present,
// whatever its length.
std::string LegacyLoginBytes() {
  SessionRequestMsg message;
  message.set_type(LEGACY_LOGIN);
  message.mutable_legacy_login()->set_id_token("");
  message.mutable_legacy_login()->set_access_token("");
  return message.SerializeAsString();
}

std::string LoginBytes() {
  SessionRequestMsg message;
  message.set_type(LOGIN);
  message.mutable_login()->set_kelsum_token("k");
  return message.SerializeAsString();
}

// An empty nonce that was set is still written, as tag 0A and length 00. The body is therefore two
// bytes long, which gives 1A 02 0A 00 after the type.
std::string EmptyProofBytes() {
  AuthRequestMsg message;
  message.set_type(AuthRequestMsg::PROOF);
  message.mutable_auth_proof()->set_nonce("");
  return message.SerializeAsString();
}

// 4096 needs two varint bytes: its low seven bits are zero, giving 80 with the continuation bit,
// and 4096 >> 7 = 32 gives 20.
std::string ScramEntryBytes() {
  AuthResponseMsg_AuthChallenge_Scram entry;
  entry.set_salt("");
  entry.set_iterations(4096);
  return entry.SerializeAsString();
}

// The partial form skips the check for required fields, so an envelope holding nothing but the
// extension can be written.
std::string SessionExtensionBytes() {
  ServiceBaseProto::RequestMsg envelope;
  envelope.MutableExtension(session_request)->set_type(LOGIN);
  return envelope.SerializePartialAsString();
}

std::string AuthExtensionBytes() {
  ServiceBaseProto::ResponseMsg envelope;
  envelope.MutableExtension(auth_response);
  return envelope.SerializePartialAsString();
}

// A tag is the field number times 8 plus the wire type, so 12 is field 2 and 1A is field 3, both
// length-delimited. The extension tags take two varint bytes: D2 0C is 0x52 + (0x0C << 7) = 1618 =
// 202 * 8 + 2, hence field 202, and DA 0C is field 203. Changing a number in the schema breaks
// these comparisons.
TEST(SessionMessagesTest, FieldsAndExtensionsHaveTheirWireTags) {
  const WireCase cases[] = {
      {"legacy login", LegacyLoginBytes().substr(0, 3), Bytes({0x08, 0x01, 0x12})},
      {"login", LoginBytes().substr(0, 3), Bytes({0x08, 0x02, 0x1A})},
      {"empty proof", EmptyProofBytes(), Bytes({0x08, 0x02, 0x1A, 0x02, 0x0A, 0x00})},
      {"scram entry", ScramEntryBytes(), Bytes({0x0A, 0x00, 0x10, 0x80, 0x20})},
      {"session extension", SessionExtensionBytes().substr(0, 2), Bytes({0xD2, 0x0C})},
      {"auth extension", AuthExtensionBytes().substr(0, 2), Bytes({0xDA, 0x0C})},
  };
  for (const WireCase& c : cases) {
    EXPECT_EQ(c.bytes, c.expected) << c.name;
  }
}

// Nested types are joined with dots in the schema name although their C++ classes use underscores,
// and no package name stands in front.
TEST(SessionMessagesTest, TypeNamesAreTheSchemaNames) {
  EXPECT_EQ(SessionRequestMsg().GetTypeName(), "SessionRequestMsg");
  EXPECT_EQ(LegacyLoginMsg().GetTypeName(), "LegacyLoginMsg");
  EXPECT_EQ(AuthRequestMsg_AuthInit().GetTypeName(), "AuthRequestMsg.AuthInit");
  EXPECT_EQ(AuthResponseMsg_AuthChallenge_Ravi().GetTypeName(), "AuthResponseMsg.AuthChallenge.Ravi");
  EXPECT_EQ(AuthResponseMsg_AuthTokens().GetTypeName(), "AuthResponseMsg.AuthTokens");
  EXPECT_EQ(AuthRequestMsg::Type_Name(AuthRequestMsg::TOKEN_RENEWAL), "TOKEN_RENEWAL");
  EXPECT_EQ(LoginType_Name(LOGIN), "LOGIN");
}

// An answer envelope as it arrives: the bytes through the real serializer's
// receiving parse, then the check the proxies make before reading it.
std::unique_ptr<ResponseMessage> Received(const ServiceBaseProto::ResponseMsg& envelope) {
  static const ProtoBufSerializer serializer;
  const std::string bytes = envelope.SerializePartialAsString();
  std::unique_ptr<Message> message = serializer.Deserialize(ResponseMessage::kTypeId, bytes.data(), bytes.size());
  // A parsed message of another type makes the cast yield null, which the caller has to assert
  // against before using the result.
  return std::unique_ptr<ResponseMessage>(dynamic_cast<ResponseMessage*>(message.release()));
}

// Fills in the envelope's own fields, so that a refusal in the tests below can be put down to the
// extension alone.
ServiceBaseProto::ResponseMsg Envelope() {
  ServiceBaseProto::ResponseMsg envelope;
  envelope.set_request_id(1);
  envelope.mutable_error()->set_status(ServiceBaseProto::ResponseError::SUCCESS);
  envelope.set_version_major(1);
  envelope.set_version_minor(0);
  return envelope;
}

// Calling a mutable_ accessor makes a submessage present even if nothing is set in it, and from
// then on its required fields count. That is why an empty auth_completed is refused, while an
// empty auth_tokens passes.
TEST(SessionMessagesTest, AnIncompleteExtensionRefusesTheWholeAnswer) {
  struct Case {
    const char* name;
    std::function<void(ServiceBaseProto::ResponseMsg&)> fill;
    bool complete;
  };
  const Case cases[] = {
      {"tokens without fields", [](auto& e) { e.MutableExtension(auth_response)->mutable_auth_tokens(); }, true},
      {"completed without tokens", [](auto& e) { e.MutableExtension(auth_response)->mutable_auth_completed(); },
       false},
      {"challenge without mechanism",
       [](auto& e) { e.MutableExtension(auth_response)->mutable_auth_challenge()->set_nonce("n"); }, false},
      {"scram entry without iterations",
       [](auto& e) {
         // The mechanism is set so that the missing iteration count is the one gap. It lies in a
         // repeated entry inside the challenge, which shows that the check descends through nested
         // messages.
         auto* challenge = e.MutableExtension(auth_response)->mutable_auth_challenge();
         challenge->set_mechanism("SCRAM");
         challenge->add_scram()->set_salt("s");
       },
       false},
      {"session answer without token", [](auto& e) { e.MutableExtension(session_response)->set_type(LOGIN); }, true},
      {"session answer without type", [](auto& e) { e.MutableExtension(session_response)->set_session_token("t"); },
       false},
  };
  for (const Case& c : cases) {
    ServiceBaseProto::ResponseMsg envelope = Envelope();
    c.fill(envelope);
    const std::unique_ptr<ResponseMessage> received = Received(envelope);
    ASSERT_NE(received, nullptr) << c.name;
    if (c.complete) {
      EXPECT_NO_THROW(RequireCompleteAnswer(*received)) << c.name;
    } else {
      EXPECT_EQ(WrappedMessageOf<IoException>([&] { RequireCompleteAnswer(*received); }),
                "Received a message, that cannot be parsed.")
          << c.name;
    }
  }
}

TEST(SessionMessagesTest, AnEnumValueOutsideItsEnumLeavesTheTypeUnsetAndTheAnswerRefused) {
  // type = 3 in a session answer: 08 03.
  ServiceBaseProto::ResponseMsg envelope = Envelope();
  std::string bytes = envelope.SerializeAsString();
  // Fields may be appended to a serialized message, so these bytes read as one more field of the
  // envelope: extension 202, two bytes long, holding 08 03.
  bytes += Bytes({0xD2, 0x0C, 0x02, 0x08, 0x03});
  static const ProtoBufSerializer serializer;
  std::unique_ptr<Message> message = serializer.Deserialize(ResponseMessage::kTypeId, bytes.data(), bytes.size());
  auto* received = dynamic_cast<ResponseMessage*>(message.get());
  ASSERT_NE(received, nullptr);
  // The parser does not store an unknown enum number in the field, so the required type counts as
  // missing and the check below refuses the answer.
  EXPECT_FALSE(received->Envelope().GetExtension(session_response).has_type());
  EXPECT_THROW(RequireCompleteAnswer(*received), IoException);
}

TEST(SessionMessagesTest, UnknownFieldsSurviveAParseAndAreWrittenAfterTheKnownOnes) {
  // tokens {hub_token "h"} then an unknown field 9 (varint 5).
  const std::string bytes = Bytes({0x0A, 0x01, 'h', 0x48, 0x05});
  AuthResponseMsg_AuthTokens tokens;
  // The unknown field comes first in the input (48 is field 9 as a varint), so the expected bytes
  // show that it is both kept and moved behind hub_token.
  ASSERT_TRUE(tokens.ParseFromString(Bytes({0x48, 0x05, 0x0A, 0x01, 'h'})));
  EXPECT_EQ(tokens.hub_token(), "h");
  EXPECT_EQ(tokens.SerializeAsString(), bytes);
}

}  // namespace
