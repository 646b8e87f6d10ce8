// Requests of callers that do not follow the client's encoding, sent over TLS
// on 127.0.0.1 to the hub's key-store and counter services: each is refused
// as the caller's fault (INVALID_ARGUMENT) with its reason, never answered as
// the hub's own (INTERNAL_ERROR), and the services go on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "AtomicCounter.pb.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/Tuple.h"
#include "HubClient.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "StoreRequestV3.pb.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestDeadline.h"

using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

// How a request ended: the status the service answered, and its text.
struct Outcome {
  enum Kind { Answered, InvalidArgument, InternalError, Other };
  Kind kind = Answered;
  std::string text;
};

// Sends a request envelope whose service part is given as the bytes of a
// whole envelope holding only that part, as a peer that does not follow the
// client's encoding would.
class RawRequests {
 public:
  virtual ~RawRequests() = default;
  virtual Outcome Send(std::string envelope) = 0;
};

class RawProxy final : public ProxyBase<RawRequests> {
 public:
  explicit RawProxy(ActorRef service) : ProxyBase(std::move(service), nullptr, nullptr, 0) {}

  Outcome Send(std::string envelope) override {
    auto request = CreateRequest();
    // Bytes that do not parse leave what parsed before them.
    ServiceBaseProto::RequestMsg parts;
    static_cast<void>(parts.ParsePartialFromString(envelope));
    request->Envelope().MergeFrom(parts);
    Outcome outcome;
    try {
      static_cast<void>(SendAndAwait(std::move(request), test_support::kDeadline));
    } catch (const InvalidArgumentException& e) {
      outcome = {Outcome::InvalidArgument, GetOriginalExceptionMessage(e)};
    } catch (const InternalErrorException& e) {
      outcome = {Outcome::InternalError, GetOriginalExceptionMessage(e)};
    } catch (const std::exception& e) {
      outcome = {Outcome::Other, e.what()};
    }
    return outcome;
  }
};

std::string TimeBytes(const std::vector<Version>& versions) {
  VersionVector vector;
  for (const Version& version : versions) {
    vector.Merge(version);
  }
  MutableBuffer bytes;
  vector.Serialize(&bytes);
  const MemRange range = bytes.GetRange();
  return std::string(range.Data(), range.Size());
}

std::string TupleBytes(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return std::string(tuple.Data(), tuple.DataSize());
}

std::string KeyStoreEnvelope(const V3::KeyStoreRequestMsg& body) {
  ServiceBaseProto::RequestMsg envelope;
  *envelope.MutableExtension(V3::key_store_request) = body;
  return envelope.SerializePartialAsString();
}

std::string CounterEnvelope(CounterRequestMsg::RequestType type, const std::string& name, int64_t value) {
  ServiceBaseProto::RequestMsg envelope;
  CounterRequestMsg* counter = envelope.MutableExtension(counter_request);
  counter->set_type(type);
  counter->set_name(name);
  counter->set_value(value);
  return envelope.SerializePartialAsString();
}

// A fetch of updates as the client's proxy sends one.
V3::KeyStoreRequestMsg FetchUpdates(const std::string& start, const std::string& end) {
  V3::KeyStoreRequestMsg body;
  body.set_type(V3::FETCH_UPDATES_REQUEST);
  body.mutable_fetch_updates()->set_start_time(start);
  body.mutable_fetch_updates()->set_end_time(end);
  body.mutable_fetch_updates()->set_max_fetch_size(1 << 20);
  body.mutable_fetch_updates()->mutable_optional_keys()->add_keys(TupleBytes("optional"));
  return body;
}

V3::KeyStoreRequestMsg ApplyRanges(const std::string& syncTime, const std::string& key, const std::string& value) {
  V3::KeyStoreRequestMsg body;
  body.set_type(V3::APPLY_RANGES_REQUEST);
  body.mutable_apply_ranges()->set_sync_time(syncTime);
  if (!key.empty()) {
    V3::KeyValuePairMsg* pair = body.mutable_apply_ranges()->add_pairs();
    pair->set_key(key);
    pair->set_value(value);
  }
  return body;
}

V3::KeyStoreRequestMsg ApplyUpdates(const std::string& updateTime, const std::string& endTime) {
  V3::KeyStoreRequestMsg body;
  body.set_type(V3::APPLY_UPDATES_REQUEST);
  body.mutable_apply_updates()->set_update_time(updateTime);
  body.mutable_apply_updates()->set_end_time(endTime);
  return body;
}

class HubRequestRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HubOptions options;
    // The versioned key store is the kelsum's store on key stack 1 only.
    options.keyStackVersion = KeyStackV1;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<Hub>(options);
    client_ = std::make_unique<HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    keyStore_ = Raw("KeyStoreService");
    counters_ = Raw("AtomicCounter");
  }

  ActorRef Raw(const std::string& service) {
    const ActorRef target = client_->Service(service);
    return client_->System().CreateActorOf(client_->System().GetDispatcher(), "Raw" + service,
                                           [target] { return new RawProxy(target); });
  }

  static Outcome Send(const ActorRef& proxy, const std::string& envelope) {
    return CallExternal(0, proxy, &RawRequests::Send, envelope);
  }

  TempDir dir_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HubClient> client_;
  ActorRef keyStore_;
  ActorRef counters_;
};

TEST_F(HubRequestRefusalTest, MalformedRequestsAreTheCallersFaultWithTheirReason) {
  const std::string time = TimeBytes({Version(7, 10), Version(9, 3)});
  const std::string key = TupleBytes("key");
  // Claims two versions, holds one.
  std::string shortTime = TimeBytes({Version(7, 10), Version(9, 3)});
  shortTime.resize(shortTime.size() - 4);
  V3::KeyStoreRequestMsg badOptional = FetchUpdates(time, time);
  badOptional.mutable_fetch_updates()->mutable_optional_keys()->add_keys(key.substr(0, 2));
  struct Case {
    const char* name;
    bool counter;
    std::string envelope;
    const char* reason;
  };
  const Case cases[] = {
      {"fetch-updates without times", false, KeyStoreEnvelope(FetchUpdates("", "")), "Malformed time: start time"},
      {"fetch-updates without an end time", false, KeyStoreEnvelope(FetchUpdates(time, "")),
       "Malformed time: end time"},
      {"fetch-updates with a time cut short", false, KeyStoreEnvelope(FetchUpdates(shortTime, time)),
       "Malformed time: start time"},
      {"fetch-updates with a bad optional key", false, KeyStoreEnvelope(badOptional),
       "Malformed tuple: optional key"},
      {"apply-ranges without a time", false, KeyStoreEnvelope(ApplyRanges("", key, key)),
       "Malformed time: sync time"},
      {"apply-ranges with a key that is no tuple", false, KeyStoreEnvelope(ApplyRanges(time, key.substr(0, 2), key)),
       "Malformed tuple: key"},
      // A value is carried as its bytes, tuple or not: the refusal is the
      // store's, of the key that names no record.
      {"apply-ranges with a bare value under a key that is no record", false,
       KeyStoreEnvelope(ApplyRanges(time, key, key.substr(0, 2))), "Invalid record key"},
      {"apply-updates without times", false, KeyStoreEnvelope(ApplyUpdates("", "")), "Malformed time: update time"},
      {"exchange of a 200,000-byte counter name", true,
       CounterEnvelope(CounterRequestMsg::EXCHANGE_COUNTER, std::string(200000, 'n'), 1),
       "Counter name too long: 200000 bytes, at most 1024"},
      {"increment of a 200,000-byte counter name", true,
       CounterEnvelope(CounterRequestMsg::INCREMENT_COUNTER, std::string(200000, 'n'), 1), "Counter name too long"},
  };
  for (const Case& test : cases) {
    const Outcome outcome = Send(test.counter ? counters_ : keyStore_, test.envelope);
    EXPECT_EQ(outcome.kind, Outcome::InvalidArgument) << test.name << ": " << outcome.text;
    EXPECT_NE(outcome.text.find(test.reason), std::string::npos) << test.name << ": " << outcome.text;
  }
  // An increment past the largest count is refused, and the count stays.
  const int64_t largest = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Send(counters_, CounterEnvelope(CounterRequestMsg::EXCHANGE_COUNTER, "full", largest)).kind,
            Outcome::Answered);
  const Outcome overflow = Send(counters_, CounterEnvelope(CounterRequestMsg::INCREMENT_COUNTER, "full", 1));
  EXPECT_EQ(overflow.kind, Outcome::InvalidArgument) << overflow.text;
  EXPECT_NE(overflow.text.find("Counter overflow"), std::string::npos) << overflow.text;
  // Both services go on serving.
  EXPECT_EQ(Send(keyStore_, KeyStoreEnvelope(FetchUpdates(time, time))).kind, Outcome::Answered);
  EXPECT_EQ(Send(counters_, CounterEnvelope(CounterRequestMsg::EXCHANGE_COUNTER, "full", 5)).kind,
            Outcome::Answered);
}

// Sound fetches of updates with bytes changed, cut or added at random: every
// one is answered or refused as the caller's fault, none as the hub's.
TEST_F(HubRequestRefusalTest, MutatedFetchesOfUpdatesAreNeverTheHubsFault) {
  const std::string sound =
      KeyStoreEnvelope(FetchUpdates(TimeBytes({Version(7, 10), Version(9, 3)}), TimeBytes({Version(7, 20)})));
  std::mt19937 random(20261228);
  int refused = 0;
  for (int trial = 0; trial < 100; ++trial) {
    std::string bytes = sound;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int change = 0; change < changes; ++change) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes.resize(at + 1);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
      }
    }
    const Outcome outcome = Send(keyStore_, bytes);
    EXPECT_NE(outcome.kind, Outcome::InternalError) << "trial " << trial << ": " << outcome.text;
    EXPECT_NE(outcome.kind, Outcome::Other) << "trial " << trial << ": " << outcome.text;
    refused += outcome.kind == Outcome::InvalidArgument ? 1 : 0;
  }
  // The mutations reached the service's checks, not only the envelope's.
  EXPECT_GT(refused, 10);
  EXPECT_EQ(Send(keyStore_, sound).kind, Outcome::Answered);
}

}  // namespace
