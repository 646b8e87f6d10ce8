// The key-store messages on the wire, and the proxy's reading of answers
// that come from outside: a malformed answer fails only its own call.
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"
#include "Node/EpochManager.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "StoreRequestV3.pb.h"
#include "WireBytes.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

// Pins the exact bytes, so renumbering a field or changing its type fails here even if both ends
// of this build would still agree. A tag byte is the field number times eight plus the wire type:
// 0x08 is field 1 as a varint, and the 0x01 behind it is the value.
TEST(KeyStoreMessagesTest, RequestsHaveTheirWireForm) {
  V3::KeyStoreRequestMsg request;
  EXPECT_FALSE(request.IsInitialized()) << "type is required and absent at first";
  // An unset enum field reads as its default, here the very value set on the next line. Only the
  // presence bit tells the two apart, so reading type() alone cannot show that a type was sent.
  EXPECT_EQ(request.type(), V3::GET_SYNC_TIME_REQUEST);
  request.set_type(V3::GET_SYNC_TIME_REQUEST);
  EXPECT_EQ(request.SerializeAsString(), Bytes({0x08, 0x01}));

  RequestMessage envelope;
  envelope.Envelope().MutableExtension(V3::key_store_request)->set_type(V3::GET_SYNC_TIME_REQUEST);
  // The tag takes two bytes: 0xAA 0x06 decodes to 0x2A + (6 << 7) = 810, which is field 101 with
  // wire type 2. A length of 2 and the nested request follow. The partial form serialises without
  // checking that required envelope fields are set.
  EXPECT_NE(envelope.Envelope().SerializePartialAsString().find(Bytes({0xAA, 0x06, 0x02, 0x08, 0x01})),
            std::string::npos);

  V3::FetchUpdatesMsg fetch;
  fetch.set_start_time(VectorBytes(VersionVector()));
  fetch.set_end_time(VectorBytes(VersionVector()));
  fetch.set_max_fetch_size(0);
  fetch.mutable_optional_keys();
  const std::string wire = fetch.SerializeAsString();
  // 0x18 0x00 is field 3 as a varint of zero, and 0x22 0x00 is field 4 with length zero. Calling
  // mutable_optional_keys() is enough to make the empty submessage present.
  EXPECT_EQ(wire.substr(wire.size() - 4), Bytes({0x18, 0x00, 0x22, 0x00}))
      << "a zero limit and an empty key list are still written";

  V3::ApplyUpdatesMsg apply;
  apply.set_update_time("");
  apply.set_end_time("");
  apply.set_node_id(0);
  // Field 4 as a varint of zero: a node id explicitly set to 0 is sent, not left out as a default.
  EXPECT_NE(apply.SerializeAsString().find(Bytes({0x20, 0x00})), std::string::npos);
}

TEST(KeyStoreMessagesTest, AnUnknownRequestTypeIsKeptButNotTaken) {
  // Field 1 with the value 7, which the enum does not define. The parser puts such a value among
  // the unknown fields, so has_type() stays false while serialising again gives back the same two
  // bytes.
  const std::string wire = Bytes({0x08, 0x07});
  V3::KeyStoreRequestMsg request;
  request.ParsePartialFromString(wire);
  EXPECT_FALSE(request.has_type());
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.SerializePartialAsString(), wire);
}

TEST(KeyStoreMessagesTest, AResponseWithAnIncompletePairIsNotInitialised) {
  V3::KeyStoreResponseMsg response;
  V3::KeyValuePairMsg* complete = response.add_pairs();
  complete->set_key("");
  complete->set_value("");
  EXPECT_TRUE(response.IsInitialized()) << "empty bytes are present";
  // The second pair has a key but no value. IsInitialized() descends into repeated messages, so
  // one incomplete pair makes the whole response incomplete.
  response.add_pairs()->set_key("k");
  EXPECT_FALSE(response.IsInitialized());
}

// Answers each request with whatever the test's filler writes.
using Filler = std::function<void(ResponseMessage&)>;

// The filler is looked up through the shared pointer on each request, so a test changes the next
// answer by assigning to the function it points to. It runs before Reply, so once a call has come
// back the test can assign a new one without racing this actor.
class CannedService : public ServiceBase<CallableActor<>> {
 public:
  explicit CannedService(std::shared_ptr<Filler> filler)
      : ServiceBase(KeyStackUnknown, 100), filler_(std::move(filler)) {}
  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    auto response = std::make_unique<ResponseMessage>(*request);
    (*filler_)(*response);
    Reply(std::move(response), *request);
  }

 private:
  std::shared_ptr<Filler> filler_;
};

class KeyStoreProxyAnswerTest : public ::testing::Test {
 protected:
  // Service and proxy run in one actor system on two threads, so requests pass through the real
  // proxy code with no network in between. The service gets its own share of filler_.
  KeyStoreProxyAnswerTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    ActorRef service = system_.CreateActorOf(system_.GetDispatcher(), "KeyStoreService",
                                             [this] { return new CannedService(filler_); });
    proxy_ = system_.CreateActorOf(system_.GetDispatcher(), "RemoteKeystore",
                                   [service] { return V3::CreateKeyStoreProxy(service, nullptr, nullptr); });
  }
  // Stops the actors, waiting no longer than the deadline, before any member is destroyed.
  ~KeyStoreProxyAnswerTest() override { system_.Stop(test_support::kDeadline); }

  VersionVector GetSyncTime() { return CallExternal(0, proxy_, &V3::KeyStoreUpdater::GetSyncTime); }

  // Assign through the pointer, never to it: the service keeps the pointer it was created with and
  // would go on using the old function. The default leaves the response without a key-store part.
  std::shared_ptr<Filler> filler_ = std::make_shared<Filler>([](ResponseMessage&) {});
  ActorSystem system_;
  ActorRef proxy_;
};

TEST_F(KeyStoreProxyAnswerTest, AMalformedAnswerFailsOnlyItsCall) {
  VersionVector good;
  good.Add(Version(3, 7));
  struct Case {
    const char* what;
    std::function<void(ResponseMessage&)> fill;
    const char* text;  // nullptr: any failure
  };
  // The first two cases differ only in presence: MutableExtension creates the key-store part even
  // though no field in it is set, so the proxy gets past the missing-part check and fails on the
  // sync time instead.
  const Case cases[] = {
      {"no key-store part", [](ResponseMessage&) {}, "Invalid server response!"},
      {"an empty sync time", [](ResponseMessage& r) { r.Envelope().MutableExtension(V3::key_store_response); },
       nullptr},
      {"seven bytes",
       [](ResponseMessage& r) { r.Envelope().MutableExtension(V3::key_store_response)->set_sync_time("1234567"); },
       nullptr},
      {"a count beyond the bytes",
       [](ResponseMessage& r) {
         // Nine bytes: an eight-byte little-endian count of 5, then a single byte where five
         // entries should follow.
         r.Envelope().MutableExtension(V3::key_store_response)->set_sync_time(Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 1}));
       },
       "Unable to deserialize Version"},
  };
  for (const Case& c : cases) {
    *filler_ = c.fill;
    try {
      GetSyncTime();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::exception& e) {
      if (c.text != nullptr) {
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
      }
    }
    *filler_ = [&](ResponseMessage& r) {
      r.Envelope().MutableExtension(V3::key_store_response)->set_sync_time(VectorBytes(good));
    };
    // The same proxy has just failed a call, so this shows that the failure left nothing behind
    // that spoils the next answer.
    EXPECT_EQ(GetSyncTime(), good) << "the call after " << c.what << " works";
  }
}

TEST_F(KeyStoreProxyAnswerTest, FetchedPairsAreReadInPlaceAndTheTimesReplaced) {
  VersionVector hubTime;
  hubTime.Add(Version(1, 4));
  *filler_ = [&](ResponseMessage& r) {
    V3::KeyStoreResponseMsg* answer = r.Envelope().MutableExtension(V3::key_store_response);
    for (const char* text : {"a", "b"}) {
      Tuple key;
      key.Append(TupleElement(std::string(text)));
      V3::KeyValuePairMsg* pair = answer->add_pairs();
      pair->set_key(std::string(key.Data(), key.DataSize()));
      pair->set_value(std::string(key.Data(), key.DataSize()));
    }
    answer->set_start_time(VectorBytes(hubTime));
    answer->set_sync_time(VectorBytes(hubTime));
    answer->set_gc_time(VectorBytes(VersionVector()));
  };
  VersionVector start;
  VersionVector end;
  VersionVector gcTime;
  // Starts out non-empty so that the IsEmpty() check below proves the answer overwrote it; an
  // untouched vector would still hold this version.
  gcTime.Add(Version(9, 9));
  // The three times are in-out parameters; std::ref lets the proxy's actor write to these locals,
  // which is finished by the time the blocking call returns.
  auto pairs = CallExternal(0, proxy_, &V3::KeyStoreUpdater::FetchUpdates, std::ref(start), std::ref(end),
                            uint64_t{0}, std::ref(gcTime), V3::FetchUpdatesOptions());
  EXPECT_EQ(start, hubTime);
  EXPECT_EQ(end, hubTime);
  EXPECT_TRUE(gcTime.IsEmpty());
  std::vector<std::string> keys;
  for (; pairs->IsValid(); pairs->MoveNext()) {
    keys.push_back(pairs->GetKey().ToString());
  }
  EXPECT_EQ(keys.size(), 2u);
  // The loop has already run off the end. One more step must leave the iterator invalid, and
  // MoveFirst must still rewind it to the first pair.
  pairs->MoveNext();
  EXPECT_FALSE(pairs->IsValid()) << "the end stays the end";
  pairs->MoveFirst();
  EXPECT_TRUE(pairs->IsValid());
  EXPECT_FALSE(pairs->HasMore());
}

TEST_F(KeyStoreProxyAnswerTest, AnUpdateBatchRefusedByTheEpochCheckIsNeverCountedAsApplied) {
  *filler_ = [](ResponseMessage& r) {
    r.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::EPOCH_ERROR);
    r.Envelope().mutable_error()->set_message("epoch refused");
  };
  // The observer of the kelsum client ends the call with its own failure;
  // one that returns leaves the refusal to the caller. Either way nothing
  // reads as applied.
  for (const bool observerThrows : {true, false}) {
    SCOPED_TRACE(observerThrows ? "an observer that throws" : "an observer that returns");
    TempDir dir;
    std::vector<std::string> observed;
    EpochManagerParams params;
    params.rootFolder = dir.Path().string();
    params.nodeId = 5;
    params.observer = [&](const std::string& message) {
      observed.push_back(message);
      if (observerThrows) {
        ORVIK_THROW(ReportEpochException(message, 0));
      }
    };
    auto manager = std::make_shared<EpochManager>(params);
    CallExternal(0, proxy_, &ProxyEpochControl::SetEpochManager, manager);
    // The refused request is expected to move the stored epoch on by one, from n to n + 1,
    // whichever way the observer ends. The second element of the tuple tells the cases apart:
    // false after a throw, true after a return.
    const uint64_t epoch = std::get<0>(manager->LoadEpoch()) + 1;
    Tuple key;
    key.Append(TupleElement(std::string("k")));
    V3::VersionedKeyStoreIterator updates;
    updates.Append(key, key);
    const auto apply = [&] {
      CallExternal(0, proxy_, &V3::KeyStoreUpdater::ApplyUpdates, updates, VersionVector(), VersionVector());
    };
    // The exception type shows whose failure reached the caller: the observer's own when it
    // throws, otherwise the proxy's for the refused epoch.
    const Thrown thrown =
        observerThrows ? ThrownBy<ReportEpochException>(apply) : ThrownBy<EpochServiceException>(apply);
    EXPECT_TRUE(thrown.thrown) << "the refused batch was reported applied";
    // An assertion, not an expectation, because the next line indexes the first element.
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_NE(observed[0].find("epoch refused"), std::string::npos) << observed[0];
    // An observer that throws leaves the epoch open for the next request.
    EXPECT_EQ(manager->LoadEpoch(), std::make_tuple(epoch, !observerThrows));
  }
}

TEST_F(KeyStoreProxyAnswerTest, SettingsNeedTheTimeoutKey) {
  EXPECT_THROW(CallExternal(0, proxy_, &Config::Configurable::ApplySettings, Config::SettingList{}),
               InvalidKeyException);
  CallExternal(0, proxy_, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{5})});
  // The accepted timeout is not reported back: the list is empty even straight after a successful
  // ApplySettings.
  EXPECT_TRUE(CallExternal(0, proxy_, &Config::Configurable::GetSettings).empty());
}

}  // namespace
