// The metadata-store service messages on the wire and their reading: the
// exact bytes of Versions in both forms, the choice of a store time, unknown
// fields and values kept through a parse, and the envelope extensions.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>

#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "ThrownBy.h"
#include "WireBytes.h"

namespace {

// Sets the process-wide key-stack version for one test and puts the old one
// back.
class KeyStackScope {
 public:
  explicit KeyStackScope(KeyStackVersion version) : saved_(CurrentKeyStackVersion().exchange(version)) {}
  ~KeyStackScope() { CurrentKeyStackVersion().store(saved_); }

 private:
  KeyStackVersion saved_;
};

TEST(MetaStoreMessagesTest, VersionsHaveTheirTwoWireForms) {
  VersionMsg version;
  MetaStoreWire::Write(Version(1, 300), &version);
  EXPECT_EQ(version.SerializeAsString(), Bytes({0x08, 0x01, 0x10, 0xAC, 0x02}));

  const KeyStackScope narrow(KeyStackUnknown);
  const uint64_t packed = MetaStoreWire::Pack(Version(2, 5));
  EXPECT_EQ(packed, (uint64_t{2} << 48) | 5);
  EXPECT_EQ(MetaStoreWire::Unpack(packed), Version(2, 5));
  MetaStoreRequestMsg request;
  request.set_type(MetaStoreRequestMsg::FETCH_DATA_REQUEST);
  MetaStoreWire::WriteRequestVersion(Version(2, 5), &request);
  EXPECT_FALSE(request.has_version());
  EXPECT_EQ(request.version_packed(), packed);
}

TEST(MetaStoreMessagesTest, FromKeyStackThreeVersionsTravelAsMessages) {
  const KeyStackScope wide(KeyStackV3);
  MetaStoreRequestMsg request;
  MetaStoreWire::WriteRequestVersion(Version(7, uint64_t{1} << 50), &request);
  EXPECT_FALSE(request.has_version_packed());
  EXPECT_EQ(request.version().node_id(), 7u);
  EXPECT_EQ(request.version().counter(), uint64_t{1} << 50);

  ApplyDataMsg apply;
  MetaStoreWire::WriteStoreTime(StoreTime{Version(1, 2), Version(3, 4)}, &apply);
  EXPECT_FALSE(apply.has_start_time_packed());
  EXPECT_FALSE(apply.has_current_time_packed());
  EXPECT_EQ(MetaStoreWire::Read(apply.current_time()), Version(3, 4));
  // Eight bytes are fewer than a wide Version needs.
  EXPECT_THROW(MetaStoreWire::Unpack(5), SerializationException);
}

TEST(MetaStoreMessagesTest, AStoreTimeComesFromACompletePairOnly) {
  const KeyStackScope narrow(KeyStackUnknown);
  const uint64_t packedA = MetaStoreWire::Pack(Version(1, 10));
  const uint64_t packedB = MetaStoreWire::Pack(Version(1, 20));
  struct Case {
    const char* what;
    bool start, current, startPacked, currentPacked;
    Version expectedStart;  // Nil: refused
  };
  const Case cases[] = {
      {"all four", true, true, true, true, Version(5, 1)},
      {"messages only", true, true, false, false, Version(5, 1)},
      {"start message and both packed", true, false, true, true, Version(1, 10)},
      {"packed only", false, false, true, true, Version(1, 10)},
      {"one of each", true, false, true, false, Version()},
      {"nothing", false, false, false, false, Version()},
  };
  for (const Case& c : cases) {
    MetaStoreResponseMsg response;
    response.set_type(MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
    if (c.start) {
      MetaStoreWire::Write(Version(5, 1), response.mutable_start_time());
    }
    if (c.current) {
      MetaStoreWire::Write(Version(5, 2), response.mutable_current_time());
    }
    if (c.startPacked) {
      response.set_start_time_packed(packedA);
    }
    if (c.currentPacked) {
      response.set_current_time_packed(packedB);
    }
    if (c.expectedStart.IsNil()) {
      EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { (void)MetaStoreWire::ReadStoreTime(response); }),
                "Unable to deserialize message time.")
          << c.what;
      continue;
    }
    const StageStoreTime time = MetaStoreWire::ReadStoreTime(response);
    EXPECT_EQ(time.start, c.expectedStart) << c.what;
    EXPECT_EQ(time.current, c.expectedStart == Version(5, 1) ? Version(5, 2) : Version(1, 20)) << c.what;
    EXPECT_EQ(time.extra, 0u) << c.what;
  }
}

TEST(MetaStoreMessagesTest, AnUnknownTypeIsKeptButNotTaken) {
  const std::string wire = Bytes({0x08, 0x04});
  MetaStoreRequestMsg request;
  ASSERT_TRUE(request.ParsePartialFromString(wire));
  EXPECT_FALSE(request.has_type());
  EXPECT_EQ(request.type(), MetaStoreRequestMsg::FETCH_DATA_REQUEST);
  EXPECT_FALSE(request.IsInitialized());
  request.set_version_packed(1);
  const std::string again = request.SerializePartialAsString();
  EXPECT_EQ(again.substr(again.size() - 2), wire) << "the unknown value is written after the known fields";
}

TEST(MetaStoreMessagesTest, UnknownFieldsSurviveAParseByteForByte) {
  // type 2, then an unknown varint field 15 and an unknown bytes field 16.
  const std::string wire = Bytes({0x08, 0x02, 0x78, 0x07, 0x82, 0x01, 0x02, 0x41, 0x42});
  MetaStoreResponseMsg response;
  ASSERT_TRUE(response.ParseFromString(wire));
  EXPECT_EQ(response.type(), MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
  EXPECT_EQ(response.SerializeAsString(), wire);
}

TEST(MetaStoreMessagesTest, RequiredFieldsAreChecked) {
  FetchKeysMsg fetch;
  EXPECT_FALSE(fetch.IsInitialized());
  fetch.mutable_range()->set_begin_key("");
  EXPECT_FALSE(fetch.IsInitialized()) << "the range's end is required";
  fetch.mutable_range()->set_end_key("");
  EXPECT_TRUE(fetch.IsInitialized());

  KeyRangeDataMsg data;
  data.mutable_range()->set_begin_key("");
  data.mutable_range()->set_end_key("");
  EXPECT_TRUE(data.IsInitialized()) << "a range without entries is a valid, empty result";
  data.add_entries()->set_key("k");
  EXPECT_FALSE(data.IsInitialized()) << "every pair needs its value";

  ConflictErrorResponseMsg report;
  EXPECT_TRUE(report.IsInitialized());
  report.add_transactions()->add_entries();
  EXPECT_FALSE(report.IsInitialized());
}

TEST(MetaStoreMessagesTest, TheMessagesRideAsEnvelopeExtensions) {
  RequestMessage request;
  request.Envelope().set_request_id(9);
  request.Envelope().set_version_major(1);
  request.Envelope().set_version_minor(2);
  request.Envelope().MutableExtension(meta_store_request)->set_type(MetaStoreRequestMsg::APPLY_DATA_REQUEST);
  const std::string wire = request.Envelope().SerializeAsString();
  // Field 201, length-delimited: tag CA 0C, length 2, then 08 02.
  EXPECT_NE(wire.find(Bytes({0xCA, 0x0C, 0x02, 0x08, 0x02})), std::string::npos);
  ServiceBaseProto::RequestMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.GetExtension(meta_store_request).type(), MetaStoreRequestMsg::APPLY_DATA_REQUEST);

  ServiceBaseProto::ResponseMsg response;
  response.set_request_id(9);
  response.mutable_error()->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
  ServiceBaseProto::KeyValueMsg* pair =
      response.mutable_error()->MutableExtension(conflict_error)->add_transactions()->add_entries();
  pair->set_key("k");
  pair->set_value("v");
  response.set_version_major(1);
  response.set_version_minor(2);
  ServiceBaseProto::ResponseMsg back;
  ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
  ASSERT_TRUE(back.error().HasExtension(conflict_error));
  EXPECT_EQ(back.error().GetExtension(conflict_error).transactions(0).entries(0).value(), "v");
  EXPECT_FALSE(back.HasExtension(meta_store_response));
  EXPECT_FALSE(back.GetExtension(meta_store_response).has_type()) << "an absent answer reads as the default";
}

}  // namespace
