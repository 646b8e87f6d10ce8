// The rendezvous messages on the wire and their mapping to registrations,
// byte for byte as the service and its clients exchange them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Rendezvous/RendezvousService/RendezvousMapping.h"
#include "RendezvousMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "WireBytes.h"

namespace {

// UUID bytes 00..0F, index 2, name "n", version 1.25 build 3, one data
// endpoint "h:1", no REST endpoints.
RegistrationInfo SampleNode() {
  RegistrationInfo info;
  for (size_t i = 0; i < info.nodeUuid.size(); ++i) {
    info.nodeUuid.data[i] = static_cast<uint8_t>(i);
  }
  info.nodeIndex = 2;
  info.hostName = "n";
  info.version = ExecutableVersion::SemVer(1, 25, 3);
  info.dataEndpoints = {"h:1"};
  return info;
}

const std::string kSampleNodeBytes =
    Bytes({0x0A, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
           0x0F, 0x10, 0x02, 0x1A, 0x01, 0x6E, 0x20, 0x01, 0x28, 0x19, 0x32, 0x03, 0x68, 0x3A, 0x31, 0x40, 0x03});

TEST(RendezvousMessagesTest, RequestsSerialiseToTheirWireBytes) {
  RendezvousMsg query;
  query.set_type(QUERY);
  query.mutable_query()->set_name("abc");
  EXPECT_EQ(query.SerializeAsString(), Bytes({0x08, 0x03, 0x1A, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63}));

  RendezvousMsg deregister;
  deregister.set_type(DEREGISTER);
  deregister.mutable_deregistration()->set_name("abc");
  EXPECT_EQ(deregister.SerializeAsString(), Bytes({0x08, 0x02, 0x2A, 0x05, 0x0A, 0x03, 0x61, 0x62, 0x63}));

  NodeMsg node;
  Rendezvous::FillNodeMsg(SampleNode(), &node);
  EXPECT_EQ(node.SerializeAsString(), kSampleNodeBytes);

  RendezvousMsg registration;
  registration.set_type(REGISTER);
  registration.mutable_registration()->set_name("a");
  *registration.mutable_registration()->mutable_node() = node;
  Rendezvous::FillKelsumMsg(Rendezvous::KelsumInfo(), registration.mutable_registration()->mutable_kelsum());
  const std::string expected =
      Bytes({0x08, 0x01, 0x22, 0x29, 0x0A, 0x01, 0x61, 0x12, 0x22}) + kSampleNodeBytes + Bytes({0x1A, 0x00});
  EXPECT_EQ(registration.SerializeAsString(), expected) << "the empty kelsum part is still written";
  EXPECT_EQ(expected.size(), 45u);
}

TEST(RendezvousMessagesTest, TheExtensionTravelsAsField104OfTheEnvelope) {
  RequestMessage request;
  request.Envelope().set_request_id(1);
  RendezvousMsg* body = request.Envelope().MutableExtension(rendezvous_request);
  body->set_type(QUERY);
  body->mutable_query()->set_name("abc");
  const std::string bytes = request.Envelope().SerializePartialAsString();
  EXPECT_NE(bytes.find(Bytes({0xC2, 0x06, 0x09, 0x08, 0x03})), std::string::npos);

  RequestMessage parsed;
  ASSERT_TRUE(parsed.Envelope().ParsePartialFromString(bytes));
  EXPECT_EQ(parsed.Envelope().GetExtension(rendezvous_request).query().name(), "abc");
}

TEST(RendezvousMessagesTest, SsoParametersAreMapEntriesAndTheProviderOnlyWhenSet) {
  struct Case {
    std::string provider;
    std::string value;
    std::string bytes;
  };
  const Case cases[] = {
      {"", "v", Bytes({0x12, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76})},
      {"", "", Bytes({0x12, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00})},
      {"p", "v", Bytes({0x0A, 0x01, 0x70, 0x12, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76})},
  };
  for (const Case& c : cases) {
    Rendezvous::KelsumInfo kelsum;
    kelsum.ssoProvider = c.provider;
    kelsum.ssoParams["k"] = c.value;
    KelsumMsg message;
    Rendezvous::FillKelsumMsg(kelsum, &message);
    EXPECT_EQ(message.SerializeAsString(), c.bytes) << "provider '" << c.provider << "'";
  }
}

TEST(RendezvousMessagesTest, AnswersWithoutAUsableNodeReadAsTheEmptyRegistration) {
  const RegistrationInfo sample = SampleNode();
  for (const size_t uuidLength : {0u, 15u, 17u}) {
    NodeMsg node;
    Rendezvous::FillNodeMsg(sample, &node);
    node.set_uuid(std::string(uuidLength, '\x07'));
    const RegistrationInfo read = Rendezvous::ReadRegistration(&node, nullptr);
    EXPECT_TRUE(IsEmptyRegistration(read)) << uuidLength << " UUID bytes";
    EXPECT_TRUE(read.hostName.empty() && read.dataEndpoints.empty());
  }
  EXPECT_TRUE(IsEmptyRegistration(Rendezvous::ReadRegistration(nullptr, nullptr)));

  // Sixteen zero bytes are data like any other: the caller reads "none".
  NodeMsg zero;
  Rendezvous::FillNodeMsg(sample, &zero);
  zero.set_uuid(std::string(16, '\0'));
  EXPECT_EQ(Rendezvous::ReadRegistration(&zero, nullptr).hostName, "n");
}

TEST(RendezvousMessagesTest, ReadingKeepsEveryFieldAndCutsMajorAndMinorToEightBits) {
  RegistrationInfo sample = SampleNode();
  sample.restEndpoints = {"r:2", "r:3"};
  sample.hashedMachineId = "never sent";
  sample.ssoProvider = "provider";
  sample.ssoParams = {{"a", "1"}, {"b", ""}};
  NodeMsg node;
  Rendezvous::FillNodeMsg(sample, &node);
  KelsumMsg kelsum;
  Rendezvous::FillKelsumMsg(sample, &kelsum);
  node.set_version_major(300);
  node.set_version_minor(258);
  node.set_version_build(0xFFFFFFF0u);

  const RegistrationInfo read = Rendezvous::ReadRegistration(&node, &kelsum);
  EXPECT_EQ(read.nodeUuid, sample.nodeUuid);
  EXPECT_EQ(read.nodeIndex, 2u);
  EXPECT_EQ(read.version, ExecutableVersion::SemVer(44, 2, 0xFFFFFFF0u));
  EXPECT_EQ(read.dataEndpoints, sample.dataEndpoints);
  EXPECT_EQ(read.restEndpoints, sample.restEndpoints);
  EXPECT_TRUE(read.hashedMachineId.empty());
  EXPECT_EQ(read.ssoProvider, "provider");
  EXPECT_EQ(read.ssoParams, sample.ssoParams);
}

TEST(RendezvousMessagesTest, AnUnknownTypeIsKeptAsAnUnknownFieldAndWrittenBack) {
  const std::string wire = Bytes({0x08, 0x07, 0x1A, 0x03, 0x0A, 0x01, 0x61});
  RendezvousMsg message;
  ASSERT_TRUE(message.ParsePartialFromString(wire));
  EXPECT_FALSE(message.has_type());
  EXPECT_FALSE(message.IsInitialized());
  EXPECT_EQ(message.type(), REGISTER) << "the accessor's default";
  const std::string written = message.SerializePartialAsString();
  EXPECT_NE(written.find(Bytes({0x08, 0x07})), std::string::npos);
}

}  // namespace
