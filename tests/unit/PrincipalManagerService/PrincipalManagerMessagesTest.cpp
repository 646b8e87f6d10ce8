// The principal-manager messages on the wire, byte for byte, and the
// proxy's reading of odd answers: what it refuses whole and what it reads.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "PrincipalManagerRequest.pb.h"
#include "ThrownBy.h"
#include "WireBytes.h"

namespace {

using Auth::V6::RemotePrincipalManager;
namespace Answers = Auth::V6::PrincipalManagerAnswers;

using ::Bytes;
std::string Bytes(const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }
std::string Key(uint32_t n) { return Bytes(BuildTuple({TupleElement(n)})); }

TEST(PrincipalManagerMessagesTest, TypeNamesAndEnumAreTheWireContract) {
  EXPECT_EQ(KeyValueRecordMsg().GetTypeName(), "KeyValueRecordMsg");
  EXPECT_EQ(PrincipalKeyMsg().GetTypeName(), "PrincipalKeyMsg");
  EXPECT_EQ(PrincipalRecordRequestMsg().GetTypeName(), "PrincipalRecordRequestMsg");
  EXPECT_EQ(PrincipalRecordResponseMsg().GetTypeName(), "PrincipalRecordResponseMsg");
  EXPECT_EQ(MembershipRecordMsg().GetTypeName(), "MembershipRecordMsg");
  EXPECT_EQ(PrincipalManagerRequestMsg().GetTypeName(), "PrincipalManagerRequestMsg");
  EXPECT_EQ(PrincipalManagerRequestMsg::ListRequestMsg().GetTypeName(), "PrincipalManagerRequestMsg.ListRequestMsg");
  EXPECT_EQ(PrincipalManagerResponseMsg().GetTypeName(), "PrincipalManagerResponseMsg");
  EXPECT_EQ(PrincipalManagerResponseMsg::ListResponseMsg().GetTypeName(),
            "PrincipalManagerResponseMsg.ListResponseMsg");
  EXPECT_EQ(PrincipalManagerResponseMsg::ListLoginItemsResponse().GetTypeName(),
            "PrincipalManagerResponseMsg.ListLoginItemsResponse");

  EXPECT_EQ(PrincipalManagerRequestMsg().type(), PrincipalManagerRequestMsg::GET_PRINCIPAL);
  EXPECT_EQ(PrincipalManagerRequestMsg::RequestType_Name(static_cast<PrincipalManagerRequestMsg::RequestType>(0)),
            "");
  EXPECT_EQ(PrincipalManagerRequestMsg::RequestType_Name(static_cast<PrincipalManagerRequestMsg::RequestType>(10)),
            "");
  EXPECT_EQ(PrincipalManagerRequestMsg::RequestType_Name(PrincipalManagerRequestMsg::LIST_LOGIN_ITEMS),
            "LIST_LOGIN_ITEMS");
  PrincipalManagerRequestMsg::RequestType type{};
  ASSERT_TRUE(PrincipalManagerRequestMsg::RequestType_Parse("GET_PRINCIPAL", &type));
  EXPECT_EQ(type, 1);
  EXPECT_FALSE(PrincipalManagerRequestMsg::RequestType_Parse("get_principal", &type));
  EXPECT_FALSE(PrincipalManagerRequestMsg::RequestType_IsValid(0));
  EXPECT_TRUE(PrincipalManagerRequestMsg::RequestType_IsValid(9));
}

TEST(PrincipalManagerMessagesTest, RequestBodiesEncodeAsTheHubReadsThem) {
  struct Case {
    const char* name;
    PrincipalManagerRequestMsg body;
    const char* hex;
  };
  std::vector<Case> cases;
  {
    PrincipalManagerRequestMsg list;
    list.set_type(PrincipalManagerRequestMsg::LIST_PRINCIPALS);
    cases.push_back({"first page: the type alone", list, "08 05"});
    list.mutable_list_request()->set_cursor("c");
    cases.push_back({"later page: field 6 only", list, "08 05 32 03 32 01 63"});
  }
  {
    PrincipalManagerRequestMsg create;
    create.set_type(PrincipalManagerRequestMsg::CREATE_PRINCIPAL);
    create.set_node_id(7);
    create.mutable_principal_record()->mutable_principal()->set_key("k");
    create.mutable_principal_record()->mutable_principal()->set_value("");
    cases.push_back({"create: node 7, empty value still sent", create, "08 02 10 07 22 07 0A 05 0A 01 6B 12 00"});
  }
  {
    PrincipalManagerRequestMsg remove;
    remove.set_type(PrincipalManagerRequestMsg::DELETE_PRINCIPAL);
    remove.mutable_principal_record()->mutable_principal()->set_key("k");
    cases.push_back({"delete: no node, no value", remove, "08 04 22 05 0A 03 0A 01 6B"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.body.SerializeAsString()), c.hex) << c.name;
  }

  // The body travels as extension 205: tag EA 0C.
  ServiceBaseProto::RequestMsg envelope;
  envelope.set_request_id(1);
  envelope.set_version_major(1);
  envelope.set_version_minor(0);
  envelope.MutableExtension(principal_manager_request)->set_type(PrincipalManagerRequestMsg::LIST_MEMBERSHIPS);
  EXPECT_NE(Hex(envelope.SerializeAsString()).find("EA 0C 02 08 06"), std::string::npos);
  ServiceBaseProto::RequestMsg parsed;
  ASSERT_TRUE(parsed.ParseFromString(envelope.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(principal_manager_request).type(), PrincipalManagerRequestMsg::LIST_MEMBERSHIPS);
}

TEST(PrincipalManagerMessagesTest, OddRequestsParseAsTheSchemaSays) {
  // A type outside the enum stays an unknown field: not initialised, and
  // written back as it came.
  PrincipalManagerRequestMsg odd;
  EXPECT_FALSE(odd.ParseFromString(Bytes({0x08, 0x0C})));
  ASSERT_TRUE(odd.ParsePartialFromString(Bytes({0x08, 0x0C})));
  EXPECT_FALSE(odd.has_type());
  EXPECT_FALSE(odd.IsInitialized());
  EXPECT_EQ(Hex(odd.SerializePartialAsString()), "08 0C");

  // A principal record without its key-value is not initialised.
  PrincipalManagerRequestMsg missing;
  EXPECT_FALSE(missing.ParseFromString(Bytes({0x08, 0x02, 0x22, 0x00})));
  // Truncated input fails.
  PrincipalManagerRequestMsg truncated;
  EXPECT_FALSE(truncated.ParsePartialFromString(Bytes({0x08, 0x02, 0x22, 0x05, 0x0A})));
}

// A response envelope carrying `body` as extension 205.
std::unique_ptr<ResponseMessage> Answer(const PrincipalManagerResponseMsg& body) {
  auto response = std::make_unique<ResponseMessage>();
  *response->Envelope().MutableExtension(principal_manager_response) = body;
  return response;
}

TEST(PrincipalManagerMessagesTest, PagesAreReadInWireOrderAndLoginItemsPaired) {
  PrincipalManagerResponseMsg body;
  auto* list = body.mutable_list();
  for (uint32_t n : {3u, 1u}) {
    auto* record = list->add_principals()->mutable_principal();
    record->set_key(Key(n));
    record->set_value(Key(n + 10));
  }
  list->set_cursor(Key(9));
  std::vector<RemotePrincipalManager::KeyValue> records;
  const Tuple cursor = Answers::ReadListPage(*Answer(body), false, records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Bytes(records[0].key), Key(3));
  EXPECT_EQ(Bytes(records[1].value), Key(11));
  EXPECT_EQ(Bytes(cursor), Key(9));
  // The same page read for memberships has none; an answer without the
  // body is an empty last page.
  EXPECT_EQ(Bytes(Answers::ReadListPage(*Answer(body), true, records)), Key(9));
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(Answers::ReadListPage(ResponseMessage(), false, records).DataSize(), 0u);

  PrincipalManagerResponseMsg items;
  auto* page = items.mutable_login_items();
  page->mutable_principal()->mutable_principal()->set_key(Key(1));
  for (uint32_t n : {21u, 22u}) {
    page->add_groups()->mutable_principal()->set_key(Key(n));
    page->add_memberships()->mutable_membership()->set_key(Key(n + 10));
  }
  RemotePrincipalManager::ListLoginItemsResponse merged;
  merged.secondPrincipal = RemotePrincipalManager::KeyValue{BuildTuple({TupleElement(uint32_t{5})}), Tuple()};
  Answers::MergeLoginItemsPage(*Answer(items), merged);
  ASSERT_TRUE(merged.principal);
  EXPECT_EQ(Bytes(merged.principal->key), Key(1));
  // A page without a second principal leaves the earlier one.
  ASSERT_TRUE(merged.secondPrincipal);
  EXPECT_EQ(Bytes(merged.secondPrincipal->key), Key(5));
  ASSERT_EQ(merged.groups.size(), 2u);
  EXPECT_EQ(Bytes(merged.groups[1].key), Key(22));
  EXPECT_EQ(Bytes(merged.memberships[1].key), Key(32));
}

TEST(PrincipalManagerMessagesTest, MalformedAnswersAreRefusedWhole) {
  struct Case {
    const char* name;
    PrincipalManagerResponseMsg body;
  };
  std::vector<Case> cases;
  {
    PrincipalManagerResponseMsg body;
    body.mutable_list()->add_principals()->mutable_principal()->set_key(Key(1));
    body.mutable_list()->add_principals();  // no key-value: not initialised
    cases.push_back({"a principal without its record", body});
  }
  {
    PrincipalManagerResponseMsg body;
    body.mutable_list()->add_principals()->mutable_principal()->set_key(Key(1));
    body.mutable_list()->add_principals()->mutable_principal()->set_key(Bytes({0x7F, 0x01}));
    cases.push_back({"record bytes that are no tuple", body});
  }
  {
    PrincipalManagerResponseMsg body;
    body.mutable_list()->set_cursor(Bytes({0x7F}));
    cases.push_back({"a cursor that is no tuple", body});
  }
  {
    PrincipalManagerResponseMsg body;
    auto* page = body.mutable_login_items();
    page->mutable_principal()->mutable_principal()->set_key(Key(1));
    page->add_groups()->mutable_principal()->set_key(Key(2));
    page->add_memberships()->mutable_membership()->set_key(Key(3));
    page->add_memberships()->mutable_membership()->set_key(Key(4));
    cases.push_back({"more memberships than groups", body});
  }
  {
    PrincipalManagerResponseMsg body;
    body.mutable_login_items()->add_memberships();
    body.mutable_login_items()->add_groups()->mutable_principal()->set_key(Key(2));
    cases.push_back({"a membership without its record", body});
  }
  for (const Case& c : cases) {
    std::vector<RemotePrincipalManager::KeyValue> records;
    const std::unique_ptr<ResponseMessage> answer = Answer(c.body);
    const ResponseMessage& response = *answer;
    if (c.body.has_list()) {
      EXPECT_TRUE(
          ThrownBy<InvalidArgumentException>([&] { Answers::ReadListPage(response, false, records); }).thrown)
          << c.name;
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      RemotePrincipalManager::ListLoginItemsResponse merged;
      EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] { Answers::MergeLoginItemsPage(response, merged); }).thrown)
          << c.name;
      EXPECT_FALSE(merged.principal) << c.name;
      EXPECT_TRUE(merged.groups.empty() && merged.memberships.empty()) << c.name;
    }
  }
}

}  // namespace
