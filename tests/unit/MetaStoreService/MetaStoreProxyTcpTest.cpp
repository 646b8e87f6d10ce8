// The proxy and a hub in two actor systems joined by the real TCP transport
// on 127.0.0.1: the service messages and the conflict report cross the wire
// as envelope extensions and come back as the store's results.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStoreMessages.pb.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "TransportPeer.h"

namespace {

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }
BoxedKey Key(const std::string& name) { return BoxedKey(1, MakeTuple(name)); }
BoxedValue Value(const std::string& text) { return BoxedValue(MakeTuple(text)); }

void AddPair(KeyRangeDataMsg* data, const std::string& key, const std::string& value) {
  ServiceBaseProto::KeyValueMsg* entry = data->add_entries();
  entry->set_key(Bytes(Key(key).GetBoxedTuple()));
  entry->set_value(Bytes(Value(value).GetBoxedTuple()));
}

// Fetches return two pairs of the asked range; every apply conflicts on the
// keys it sends, reported back with the hub's values.
class ConflictingHub : public ServiceBase<CallableActor<>> {
 public:
  ConflictingHub() : ServiceBase(KeyStackUnknown, 100) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const MetaStoreRequestMsg& body = request->Envelope().GetExtension(meta_store_request);
    auto response = std::make_unique<ResponseMessage>(*request);
    if (body.type() == MetaStoreRequestMsg::APPLY_DATA_REQUEST) {
      ServiceBaseProto::ResponseError* error = response->Envelope().mutable_error();
      error->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
      error->set_message("conflict");
      ConflictedTransactionMsg* transaction = error->MutableExtension(conflict_error)->add_transactions();
      for (const ServiceBaseProto::KeyValueMsg& sent : body.apply_data().data().entries()) {
        ServiceBaseProto::KeyValueMsg* entry = transaction->add_entries();
        entry->set_key(sent.key());
        entry->set_value(Bytes(Value("hub").GetBoxedTuple()));
      }
    } else {
      MetaStoreResponseMsg* answer = response->Envelope().MutableExtension(meta_store_response);
      answer->set_type(MetaStoreResponseMsg::FETCH_DATA_RESPONSE);
      MetaStoreWire::WriteStoreTime(StoreTime{Version(0, 1), Version(0, 2)}, answer);
      KeyRangeDataMsg* data = answer->mutable_fetch_keys()->mutable_data();
      *data->mutable_range() = body.fetch_keys().range();
      AddPair(data, "b", "one");
      AddPair(data, "c", "two");
    }
    Reply(std::move(response), *request);
  }
};

TEST(MetaStoreProxyTcpTest, AnswersAndConflictReportsCrossTheWire) {
  tcp_test::TransportPeer hub("hub");
  tcp_test::TransportPeer client("client");
  hub.System().CreateActorOf(hub.System().GetDispatcher(), "KeyStoreService", [] { return new ConflictingHub(); });
  ActorRef service = client.System().GetActorRef(hub.Address("KeyStoreService"));
  ASSERT_NE(service, nullptr);
  ActorRef proxy = client.System().CreateActorOf(client.System().GetDispatcher(), "RemoteKeystore", [service] {
    return CreateMetaStoreProxy(service, nullptr, nullptr);
  });

  FetchResult fetched = CallExternal(0, proxy, &SyncStore::FetchData,
                                     FetchQuery(BoxedRange(Key("a"), Key("z")), 0, UINT64_MAX, UINT64_MAX));
  EXPECT_EQ(fetched.GetRange(), BoxedRange(Key("a"), Key("z")));
  StageIterator* pairs = fetched.GetIterator();
  std::vector<std::string> values;
  for (pairs->MoveFirst(); pairs->IsValid(); pairs->MoveNext()) {
    values.push_back(Bytes(pairs->GetValue().Unbox()));
  }
  EXPECT_EQ(values, (std::vector<std::string>{Bytes(MakeTuple("one")), Bytes(MakeTuple("two"))}));

  // Send back what was fetched: the hub reports both keys as conflicts.
  auto data = std::make_unique<StageKeyRangeData>(BoxedRange(Key("a"), Key("z")), nullptr, Tuple());
  data->SetIterator(std::move(fetched.GetIteratorSlot()));
  data->GetIterator()->MoveFirst();
  try {
    CallExternal(0, proxy, &SyncStore::ApplyData, data.get(), StageStoreTime());
    ADD_FAILURE() << "no conflict";
  } catch (const ConflictExtendedException& e) {
    ASSERT_EQ(e.GetConflicts().size(), 2u);
    EXPECT_EQ(e.GetConflicts()[0].GetKey(), Key("b"));
    EXPECT_EQ(e.GetConflicts()[1].GetKey(), Key("c"));
    EXPECT_EQ(Bytes(e.GetConflicts()[1].GetValue().Unbox()), Bytes(MakeTuple("hub")));
  }
  client.System().StopActor(proxy, std::chrono::seconds(10));
}

}  // namespace
