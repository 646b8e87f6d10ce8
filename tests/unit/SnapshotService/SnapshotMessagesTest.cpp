// The snapshot messages on the wire and the reading of the hub's snapshot
// lists, which come from outside.
#include "KeyStore/SnapshotService/SnapshotMessages.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <typeinfo>

#include "Common/Buffers/MutableBuffer.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "SnapshotRequest.pb.h"
#include "WireBytes.h"

namespace {

std::string RequestBody(const RequestMessage& request) {
  return request.Envelope().GetExtension(snapshot_request).SerializePartialAsString();
}

TEST(SnapshotMessagesTest, RequestsHaveTheirWireForm) {
  RequestMessage list;
  SnapshotMessages::SetRequest(list, SnapshotMessages::Operation::kList);
  EXPECT_EQ(RequestBody(list), Bytes({0x08, 0x03}));
  // Extension 102 of the envelope: tag (102 << 3 | 2) = B2 06, length 2.
  EXPECT_NE(list.Envelope().SerializePartialAsString().find(Bytes({0xB2, 0x06, 0x02, 0x08, 0x03})),
            std::string::npos);

  RequestMessage remove;
  SnapshotMessages::SetRequest(remove, SnapshotMessages::Operation::kDelete)->set_snapshotid(300);
  EXPECT_EQ(RequestBody(remove), Bytes({0x08, 0x02, 0x10, 0xAC, 0x02}));

  RequestMessage removeZero;
  SnapshotMessages::SetRequest(removeZero, SnapshotMessages::Operation::kDelete)->set_snapshotid(0);
  EXPECT_EQ(RequestBody(removeZero), Bytes({0x08, 0x02, 0x10, 0x00})) << "id 0 is sent explicitly";

  RequestMessage create;
  SnapshotMessages::SetRequest(create, SnapshotMessages::Operation::kCreate)->set_label("abc");
  EXPECT_EQ(RequestBody(create), Bytes({0x08, 0x01, 0x1A, 0x03, 0x61, 0x62, 0x63}));
}

TEST(SnapshotMessagesTest, RequestTypeNamesAndDefaults) {
  SnapshotRequestMsg request;
  EXPECT_FALSE(request.IsInitialized()) << "type is required";
  EXPECT_EQ(request.type(), CREATE_SNAPSHOT_REQUEST);
  EXPECT_EQ(RequestType_Name(LIST_SNAPSHOTS_REQUEST), "LIST_SNAPSHOTS_REQUEST");
  EXPECT_EQ(RequestType_Name(static_cast<RequestType>(4)), "");
  RequestType parsed;
  EXPECT_TRUE(RequestType_Parse("DELETE_SNAPSHOT_REQUEST", &parsed));
  EXPECT_EQ(parsed, DELETE_SNAPSHOT_REQUEST);
  EXPECT_FALSE(RequestType_Parse("delete_snapshot_request", &parsed));
  EXPECT_FALSE(RequestType_IsValid(0));
  EXPECT_TRUE(RequestType_IsValid(3));
  EXPECT_FALSE(RequestType_IsValid(4));
  EXPECT_EQ(request.GetTypeName(), "SnapshotRequestMsg");
  EXPECT_EQ(SnapshotResponseMsg().GetTypeName(), "SnapshotResponseMsg");

  request.set_type(LIST_SNAPSHOTS_REQUEST);
  request.set_label("x");
  request.Clear();
  EXPECT_FALSE(request.has_type());
  EXPECT_EQ(request.type(), CREATE_SNAPSHOT_REQUEST);
  EXPECT_FALSE(request.has_label());
}

TEST(SnapshotMessagesTest, AnUnknownRequestTypeIsKeptButNotTaken) {
  const std::string wire = Bytes({0x08, 0x07});
  SnapshotRequestMsg request;
  ASSERT_TRUE(request.ParsePartialFromString(wire));
  EXPECT_FALSE(request.has_type());
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.SerializePartialAsString(), wire);
}

TEST(SnapshotMessagesTest, ARecordIsCompleteOnlyWithAllFiveFields) {
  SnapshotResponseMsg response;
  SnapshotMsg* record = response.add_snapshots();
  record->set_id(1);
  record->set_state(1);
  record->set_label("");
  record->set_version(VectorBytes(VersionVector()));
  EXPECT_FALSE(response.IsInitialized());
  record->set_creationtime(0);
  EXPECT_TRUE(response.IsInitialized());
}

class SnapshotListTest : public ::testing::Test {
 protected:
  SnapshotMsg* Add(uint32_t id, uint32_t state, const std::string& version) {
    SnapshotMsg* record = response_.Envelope().MutableExtension(snapshot_response)->add_snapshots();
    record->set_id(id);
    record->set_state(state);
    record->set_label("label " + std::to_string(id));
    record->set_version(version);
    record->set_creationtime(1'000'000'000ull * id);
    return record;
  }

  ResponseMessage response_;
};

TEST_F(SnapshotListTest, AnAnswerWithoutTheSnapshotPartIsAnEmptyList) {
  EXPECT_TRUE(SnapshotMessages::ToSnapshotList(response_).empty());
  response_.Envelope().MutableExtension(snapshot_response);
  EXPECT_TRUE(SnapshotMessages::ToSnapshotList(response_).empty());
}

TEST_F(SnapshotListTest, RecordsKeepTheServiceOrderAndEveryField) {
  VersionVector version;
  version.Add(Version(0, 41));
  version.Add(Version(7, 3));
  Add(9, 1, VectorBytes(version));
  Add(2, 258, std::string(8, '\0'));

  const SnapshotList list = SnapshotMessages::ToSnapshotList(response_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 9u);
  EXPECT_EQ(list[0].state, 1u);
  EXPECT_EQ(list[0].label, "label 9");
  EXPECT_EQ(list[0].version, version);
  EXPECT_EQ(list[0].version.Size(), 2u);
  EXPECT_EQ(list[0].creationTime, 9'000'000'000ull);
  EXPECT_TRUE(list[0].scheduleId.is_nil());
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[1].state, 2u) << "the low 8 bits of 258";
  EXPECT_TRUE(list[1].version.IsEmpty()) << "eight zero bytes are the empty vector";
}

TEST_F(SnapshotListTest, MalformedVersionsFailTheWholeConversion) {
  VersionVector version;
  version.Add(Version(0, 41));
  std::string truncated = VectorBytes(version);
  truncated.pop_back();

  struct Case {
    const char* what;
    std::string bytes;
    const char* text;  // nullptr: the range check's std::bad_cast
  };
  const Case cases[] = {
      {"no bytes", "", nullptr},
      {"seven bytes", std::string(7, '\0'), nullptr},
      {"one byte short of its entry", truncated, "Unable to deserialize Version"},
      {"a huge count", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "Unable to deserialize Version"},
  };
  for (const Case& c : cases) {
    response_.Envelope().ClearExtension(snapshot_response);
    Add(1, 1, VectorBytes(version));
    Add(2, 1, c.bytes);
    try {
      (void)SnapshotMessages::ToSnapshotList(response_);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::bad_cast&) {
      EXPECT_EQ(c.text, nullptr) << c.what;
    } catch (const std::exception& e) {
      ASSERT_NE(c.text, nullptr) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
