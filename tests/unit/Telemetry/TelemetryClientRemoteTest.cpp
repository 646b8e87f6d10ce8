// The newer client's read against a hub metadata-store service in a second
// actor system, reached through the real proxy over the TCP transport on
// 127.0.0.1: the queries it sends, how it reads each answer, and how a bad
// answer fails only the call it belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "TransportPeer.h"

namespace {

using V6::TelemetryKey;
using V6::TelemetryKeyValueHelper;
using V6::TelemetryRecord;

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// The boxed App-index key of a record, as the hub keeps it.
std::string StoredKey(NodeId node, const std::string& name) {
  return Bytes(BoxedKey(1, TelemetryKeyValueHelper::MakeKey(node, name)).GetBoxedTuple());
}
std::string StoredValue(const ConstTuple& value) { return Bytes(BoxedValue(value).GetBoxedTuple()); }

// What the hub answers for one asked key.
struct Answer {
  std::vector<std::pair<std::string, std::string>> entries;  // boxed key, boxed value
  ServiceBaseProto::ResponseError::Status error = ServiceBaseProto::ResponseError::SUCCESS;
  bool wrongType = false;
  bool narrowed = false;
};

// The hub's answers by asked begin key, and the fetches it saw; shared with
// the test thread.
struct HubScript {
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<FetchKeysMsg> fetches;

  void Put(NodeId node, const std::string& name, const ConstTuple& value) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[StoredKey(node, name)].entries = {{StoredKey(node, name), StoredValue(value)}};
  }
  void Set(NodeId node, const std::string& name, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[StoredKey(node, name)] = std::move(answer);
  }
  std::vector<FetchKeysMsg> Fetches() {
    std::lock_guard<std::mutex> lock(mutex);
    return fetches;
  }
};

class ScriptedMetaStoreHub : public ServiceBase<CallableActor<>> {
 public:
  explicit ScriptedMetaStoreHub(std::shared_ptr<HubScript> script)
      : ServiceBase(KeyStackUnknown, 100), script_(std::move(script)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const MetaStoreRequestMsg& body = request->Envelope().GetExtension(meta_store_request);
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      script_->fetches.push_back(body.fetch_keys());
      const auto found = script_->answers.find(body.fetch_keys().range().begin_key());
      if (found != script_->answers.end()) {
        answer = found->second;
      }
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    if (answer.error != ServiceBaseProto::ResponseError::SUCCESS) {
      response->Envelope().mutable_error()->set_status(answer.error);
      response->Envelope().mutable_error()->set_message("hub store unavailable");
      Reply(std::move(response), *request);
      return;
    }
    MetaStoreResponseMsg* reply = response->Envelope().MutableExtension(meta_store_response);
    reply->set_type(answer.wrongType ? MetaStoreResponseMsg::APPLY_DATA_RESPONSE
                                     : MetaStoreResponseMsg::FETCH_DATA_RESPONSE);
    MetaStoreWire::WriteStoreTime(StoreTime{Version(0, 1), Version(0, 2)}, reply);
    KeyRangeDataMsg* data = reply->mutable_fetch_keys()->mutable_data();
    *data->mutable_range() = body.fetch_keys().range();
    if (answer.narrowed) {
      // A page: the range is cut short after the first entry.
      data->mutable_narrowed_range()->set_begin_key(body.fetch_keys().range().begin_key());
      data->mutable_narrowed_range()->set_end_key(answer.entries.front().first);
    }
    for (const auto& [key, value] : answer.entries) {
      ServiceBaseProto::KeyValueMsg* entry = data->add_entries();
      entry->set_key(key);
      entry->set_value(value);
    }
    Reply(std::move(response), *request);
  }

 private:
  std::shared_ptr<HubScript> script_;
};

Tuple Of(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

class TelemetryClientRemoteTest : public ::testing::Test {
 protected:
  TelemetryClientRemoteTest() {
    hub_.System().CreateActorOf(hub_.System().GetDispatcher(), "KeyStoreService",
                                [script = script_] { return new ScriptedMetaStoreHub(script); });
    ActorRef service = client_.System().GetActorRef(hub_.Address("KeyStoreService"));
    proxy_ = client_.System().CreateActorOf(client_.System().GetDispatcher(), "RemoteKeystore",
                                            [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    // The local key store plays no part in reading.
    reader_ = client_.System().CreateActorOf(client_.System().GetDispatcher(), "TelemetryClient", [this] {
      return MakeTelemetryClient(KelsumVersion::V4, 3, nullptr, proxy_, false);
    });
  }

  std::vector<TelemetryRecord> Get(std::vector<TelemetryKey> keys) {
    return CallExternal(0, reader_, &V6::TelemetryClientBase::GetRecords, std::move(keys));
  }

  // (name, node, value text) of each record, in the order returned.
  static std::vector<std::tuple<std::string, NodeId, std::string>> Rows(
      const std::vector<TelemetryRecord>& records) {
    std::vector<std::tuple<std::string, NodeId, std::string>> rows;
    for (const TelemetryRecord& record : records) {
      rows.emplace_back(record.name, record.node, record.value.ToString());
    }
    return rows;
  }

  std::shared_ptr<HubScript> script_ = std::make_shared<HubScript>();
  tcp_test::TransportPeer hub_{"hub"};
  tcp_test::TransportPeer client_{"client"};
  ActorRef proxy_;
  ActorRef reader_;
};

using Row = std::tuple<std::string, NodeId, std::string>;

TEST_F(TelemetryClientRemoteTest, EachKeyIsOneSingleKeyFetchOfTheAppIndexWithoutLimits) {
  script_->Put(9, "OrvikUser", MakeTuple("bob"));
  ASSERT_EQ(Get({{"OrvikUser", 9}, {"MachineName", 7}}).size(), 1u);

  const std::vector<FetchKeysMsg> fetches = script_->Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  std::vector<std::string> asked;
  for (const FetchKeysMsg& fetch : fetches) {
    EXPECT_EQ(fetch.range().begin_key(), fetch.range().end_key());
    EXPECT_FALSE(fetch.has_max_keys());
    EXPECT_FALSE(fetch.has_max_size());
    EXPECT_FALSE(fetch.has_query_tuple());
    asked.push_back(fetch.range().begin_key());
  }
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected{StoredKey(9, "OrvikUser"), StoredKey(7, "MachineName")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

TEST_F(TelemetryClientRemoteTest, RecordsComeBackInKeyOrderWithTheirWritersNode) {
  script_->Put(9, "OrvikUser", MakeTuple("bob"));
  script_->Put(7, "MachineName", MakeTuple("m7"));
  const Tuple conflict = Of({TupleElement("a"), TupleElement(uint32_t{2})});
  script_->Put(7, "Conflict", conflict);

  // More keys than the proxy lets through at once; missing keys leave gaps.
  std::vector<TelemetryKey> keys{{"Conflict", 7}, {"Missing", 7}, {"OrvikUser", 9}, {"MachineName", 7}};
  std::vector<Row> expected{{"Conflict", 7, conflict.ToString()},
                            {"OrvikUser", 9, MakeTuple("bob").ToString()},
                            {"MachineName", 7, MakeTuple("m7").ToString()}};
  for (NodeId absent = 100; absent < 108; ++absent) {
    keys.push_back({"OrvikUser", absent});
  }
  keys.push_back({"OrvikUser", 9});
  expected.emplace_back("OrvikUser", 9, MakeTuple("bob").ToString());

  EXPECT_EQ(Rows(Get(keys)), expected);
  EXPECT_EQ(script_->Fetches().size(), keys.size()) << "one fetch per key, the repeated one too";
  EXPECT_TRUE(Get({}).empty());
  EXPECT_EQ(script_->Fetches().size(), keys.size()) << "no keys, no fetch";
}

TEST_F(TelemetryClientRemoteTest, OnlyTheFirstEntryOfAPageIsTheKeysRecord) {
  // A hub that answers more than the single key, with or without marking
  // the answer as a page, still yields one record: the first entry.
  for (const bool narrowed : {false, true}) {
    Answer page;
    page.narrowed = narrowed;
    page.entries = {{StoredKey(7, "OrvikUser"), StoredValue(MakeTuple("alice"))},
                    {StoredKey(7, "OrvikUserX"), StoredValue(MakeTuple("extra"))}};
    script_->Set(7, "OrvikUser", page);
    EXPECT_EQ(Rows(Get({{"OrvikUser", 7}})), (std::vector<Row>{{"OrvikUser", 7, MakeTuple("alice").ToString()}}))
        << "narrowed " << narrowed;
  }
}

// Bad answers for one key fail the whole call with a clear error; the
// client and the proxy go on serving the next call.
TEST_F(TelemetryClientRemoteTest, ABadAnswerFailsThatCallOnly) {
  script_->Put(7, "OrvikUser", MakeTuple("alice"));
  const std::string wrongNameKey =
      Bytes(BoxedKey(1, Of({TupleElement(uint8_t{13}), TupleElement(uint32_t{7}), TupleElement(uint32_t{1})}))
                .GetBoxedTuple());
  const std::string wrongNodeKey =
      Bytes(BoxedKey(1, Of({TupleElement(uint8_t{13}), TupleElement("7"), TupleElement("Bad")})).GetBoxedTuple());
  const std::string value = StoredValue(MakeTuple("x"));

  struct Case {
    const char* what;
    Answer answer;
    std::string message;  // part of the error text
  };
  std::vector<Case> cases;
  {
    Answer failed;
    failed.error = ServiceBaseProto::ResponseError::IO_ERROR;
    cases.push_back({"error status", failed, "hub store unavailable"});
    Answer wrongType;
    wrongType.wrongType = true;
    cases.push_back({"wrong answer type", wrongType, "Incorrect response type for fetch"});
    Answer garbage;
    garbage.entries = {{std::string("\xff\x01", 2), value}};
    cases.push_back({"key not a tuple", garbage, "Invalid tuple structure!"});
    Answer wrongName;
    wrongName.entries = {{wrongNameKey, value}};
    cases.push_back({"name not a string", wrongName, "Assertion failed."});
    Answer wrongNode;
    wrongNode.entries = {{wrongNodeKey, value}};
    cases.push_back({"node not a 32-bit integer", wrongNode, "Assertion failed."});
  }

  for (const Case& c : cases) {
    script_->Set(9, "Bad", c.answer);
    try {
      Get({{"OrvikUser", 7}, {"Bad", 9}});
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(Rows(Get({{"OrvikUser", 7}})), (std::vector<Row>{{"OrvikUser", 7, MakeTuple("alice").ToString()}}))
        << c.what;
  }

  script_->Set(9, "Bad", cases[0].answer);
  EXPECT_THROW(Get({{"Bad", 9}}), IoException);
  script_->Set(9, "Bad", cases[3].answer);
  EXPECT_THROW(Get({{"Bad", 9}}), AssertionFailedException);
}

}  // namespace
