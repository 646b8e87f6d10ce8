// The proxy of the hub's metadata store against a scripted hub in the same
// actor system: what each call puts on the wire, how answers become results,
// and that a malformed or stray answer fails only the call it belongs to.
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Kelsum/HubVersionRecord.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreService/MetaStoreProxyIterator.h"
#include "MetaStore/MetaStoreService/MetaStoreWire.h"
#include "MetaStore/MetaStoreService/RemoteKeystoreSettings.h"
#include "MetaStoreMessages.pb.h"
#include "Node/EpochManager.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "ServiceTestSupport.h"
#include "TestDeadline.h"

namespace {

using namespace service_test;

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

BoxedKey Key(const std::string& name) { return BoxedKey(1, MakeTuple(name)); }
BoxedValue Value(const std::string& text) { return BoxedValue(MakeTuple(text)); }

class KeyStackScope {
 public:
  explicit KeyStackScope(KeyStackVersion version) : saved_(CurrentKeyStackVersion().exchange(version)) {}
  ~KeyStackScope() { CurrentKeyStackVersion().store(saved_); }

 private:
  KeyStackVersion saved_;
};

// How the hub answers one request: fill the answer and let the service base
// send it (its version and id as usual), or send it exactly as filled.
enum class Send { Normally, AsIs, Not };
using Answerer = std::function<Send(const MetaStoreRequestMsg&, ResponseMessage&)>;

// The hub's metadata-store service as far as the test scripts it. Records
// every request's metadata-store part as its wire bytes.
class ScriptedHub : public ServiceBase<CallableActor<>> {
 public:
  ScriptedHub(std::shared_ptr<Answerer> answerer, std::shared_ptr<Inbox<std::string>> requests)
      : ServiceBase(KeyStackUnknown, 100), answerer_(std::move(answerer)), requests_(std::move(requests)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const MetaStoreRequestMsg& body = request->Envelope().GetExtension(meta_store_request);
    requests_->Add(body.SerializePartialAsString());
    auto response = std::make_unique<ResponseMessage>(*request);
    switch ((*answerer_)(body, *response)) {
      case Send::Normally:
        Reply(std::move(response), *request);
        break;
      case Send::AsIs:
        request->GetSender()->Tell(std::move(response), GetHost());
        break;
      case Send::Not:
        break;
    }
  }

 private:
  std::shared_ptr<Answerer> answerer_;
  std::shared_ptr<Inbox<std::string>> requests_;
};

// The proxy with its deadlines on the test's clock.
class ClockedProxy : public MetaStoreProxy {
 public:
  ClockedProxy(ActorRef service, std::shared_ptr<ManualClock> clock)
      : MetaStoreProxy(std::move(service), nullptr, nullptr), clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

MetaStoreResponseMsg* Answer(ResponseMessage& response, MetaStoreResponseMsg::Type type) {
  MetaStoreResponseMsg* answer = response.Envelope().MutableExtension(meta_store_response);
  answer->set_type(type);
  MetaStoreWire::WriteStoreTime(StoreTime{Version(0, 5), Version(0, 9)}, answer);
  return answer;
}

void AddPair(KeyRangeDataMsg* data, const std::string& key, const std::string& value) {
  ServiceBaseProto::KeyValueMsg* entry = data->add_entries();
  entry->set_key(Bytes(Key(key).GetBoxedTuple()));
  entry->set_value(Bytes(Value(value).GetBoxedTuple()));
}

void SetRange(KeyRangeMsg* range, const std::string& begin, const std::string& end) {
  range->set_begin_key(Bytes(Key(begin).GetBoxedTuple()));
  range->set_end_key(Bytes(Key(end).GetBoxedTuple()));
}

class MetaStoreProxyTest : public ServiceFixture {
 protected:
  MetaStoreProxyTest() {
    ActorRef hub = Create("KeyStoreService", [this] { return new ScriptedHub(answerer_, requests_); });
    proxy_ = Create("RemoteKeystore", [hub, this] { return new ClockedProxy(hub, clock_); });
  }
  ~MetaStoreProxyTest() override { system_.Stop(test_support::kDeadline); }

  FetchResult Fetch(const FetchQuery& query) { return CallExternal(0, proxy_, &SyncStore::FetchData, query); }
  ApplyDataResult Apply(StageKeyRangeData& data, const StageStoreTime& time = {}) {
    return CallExternal(0, proxy_, &SyncStore::ApplyData, &data, time);
  }
  StageProcResult Invoke(const ProcParams& params) {
    return CallExternal(0, proxy_, &SyncStore::InvokeStageProc, params);
  }
  /// A call the hub never answers times out once `timeout` has passed on
  /// the proxy's clock, and not a millisecond before.
  void ExpectAnUnansweredCallToTimeOutAfter(std::chrono::milliseconds timeout) {
    *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage&) { return Send::Not; };
    std::future<StageProcResult> call = MakeExternalCall(0, proxy_, &SyncStore::InvokeStageProc, ProcParams("Slow"));
    ASSERT_TRUE(requests_->WaitFor(1));
    clock_->Advance(timeout - std::chrono::milliseconds(1));
    CallExternal(0, proxy_, &TimeoutMonitor::CheckTimeout);
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock_->Advance(std::chrono::milliseconds(1));
    CallExternal(0, proxy_, &TimeoutMonitor::CheckTimeout);
    EXPECT_TRUE(ThrownBy<TimeoutException>([&] { call.get(); }).thrown);
  }
  MetaStoreRequestMsg Request(size_t index) {
    EXPECT_TRUE(requests_->WaitFor(index + 1));
    MetaStoreRequestMsg request;
    request.ParsePartialFromString(requests_->At(index));
    return request;
  }
  // Data to apply: two pairs over the range a..z.
  static StageKeyRangeData TwoPairs() {
    auto response = std::make_shared<ResponseMessage>();
    KeyRangeDataMsg* data =
        response->Envelope().MutableExtension(meta_store_response)->mutable_fetch_keys()->mutable_data();
    SetRange(data->mutable_range(), "a", "z");
    AddPair(data, "b", "1");
    AddPair(data, "c", "2");
    return MetaStoreWire::ReadRangeData(response, *data, Tuple());
  }

  const KeyStackScope keyStack_{KeyStackUnknown};
  std::shared_ptr<Answerer> answerer_ =
      std::make_shared<Answerer>([](const MetaStoreRequestMsg&, ResponseMessage&) { return Send::Normally; });
  std::shared_ptr<Inbox<std::string>> requests_ = std::make_shared<Inbox<std::string>>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ActorRef proxy_;
};

TEST_F(MetaStoreProxyTest, AFetchSendsItsQueryAndReadsTheAnswerInPlace) {
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    FetchKeysResponse* fetched = Answer(response, MetaStoreResponseMsg::FETCH_DATA_RESPONSE)->mutable_fetch_keys();
    SetRange(fetched->mutable_data()->mutable_range(), "a", "z");
    SetRange(fetched->mutable_data()->mutable_narrowed_range(), "a", "m");
    AddPair(fetched->mutable_data(), "b", "one");
    AddPair(fetched->mutable_data(), "c", "two");
    fetched->set_result_tuple(Bytes(MakeTuple("next")));
    return Send::Normally;
  };
  FetchQuery query(BoxedRange(Key("a"), Key("z")), 0, UINT64_MAX, UINT64_MAX);
  query.since = Version(3, 40);
  FetchResult result = Fetch(query);

  const MetaStoreRequestMsg sent = Request(0);
  EXPECT_EQ(sent.type(), MetaStoreRequestMsg::FETCH_DATA_REQUEST);
  EXPECT_EQ(sent.version_packed(), MetaStoreWire::Pack(Version(3, 40))) << "unknown key-stack: packed";
  EXPECT_FALSE(sent.has_version());
  FetchKeysMsg onlyRange;
  *onlyRange.mutable_range() = sent.fetch_keys().range();
  EXPECT_EQ(sent.fetch_keys().SerializeAsString(), onlyRange.SerializeAsString())
      << "no limits and no tuple: the range alone";
  EXPECT_EQ(sent.fetch_keys().range().begin_key(), Bytes(Key("a").GetBoxedTuple()));

  EXPECT_EQ(result.GetRequestedRange(), BoxedRange(Key("a"), Key("z")));
  EXPECT_EQ(result.GetRange(), BoxedRange(Key("a"), Key("m")));
  EXPECT_EQ(Bytes(result.GetTuple()), Bytes(MakeTuple("next")));
  StageIterator* pairs = result.GetIterator();
  ASSERT_NE(pairs, nullptr);
  EXPECT_TRUE(pairs->HasMore()) << "the answer narrowed the range";
  std::vector<std::string> seen;
  for (pairs->MoveFirst(); pairs->IsValid(); pairs->MoveNext()) {
    seen.push_back(pairs->GetKey().Unbox().ToString() + "=" + pairs->GetValue().ToString());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("b"), std::string::npos);
  EXPECT_NE(seen[1].find("two"), std::string::npos);

  system_.Stop(test_support::kDeadline);
  pairs->MoveFirst();
  EXPECT_EQ(Bytes(pairs->GetKey().Unbox()), Bytes(Key("b").Unbox())) << "the answer outlives the proxy";
}

TEST_F(MetaStoreProxyTest, AFetchSendsTheLimitsAndTupleItHas) {
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    SetRange(Answer(response, MetaStoreResponseMsg::FETCH_DATA_RESPONSE)
                 ->mutable_fetch_keys()
                 ->mutable_data()
                 ->mutable_range(),
             "a", "z");
    return Send::Normally;
  };
  FetchQuery query(BoxedRange(Key("a"), Key("z")), 0, 10, 4096);
  query.cursor = Key("k").GetBoxedTuple();
  FetchResult result = Fetch(query);
  const MetaStoreRequestMsg sent = Request(0);
  EXPECT_EQ(sent.fetch_keys().max_keys(), 10u);
  EXPECT_EQ(sent.fetch_keys().max_size(), 4096u);
  EXPECT_EQ(sent.fetch_keys().query_tuple(), Bytes(Key("k").GetBoxedTuple()));

  // No entries: the iterator is not valid at once, and MoveLast keeps it so.
  StageIterator* pairs = result.GetIterator();
  ASSERT_NE(pairs, nullptr);
  pairs->MoveFirst();
  EXPECT_FALSE(pairs->IsValid());
  auto* both = dynamic_cast<MetaStoreProxyIterator*>(pairs);
  ASSERT_NE(both, nullptr);
  both->MoveLast();
  EXPECT_FALSE(both->IsValid());
  EXPECT_EQ(both->GetCount(), 0u);
}

TEST_F(MetaStoreProxyTest, TheIteratorStopsAtBothEnds) {
  auto response = std::make_shared<ResponseMessage>();
  KeyRangeDataMsg* data =
      response->Envelope().MutableExtension(meta_store_response)->mutable_fetch_keys()->mutable_data();
  AddPair(data, "b", "1");
  AddPair(data, "c", "2");
  MetaStoreProxyIterator pairs(response, *data);
  EXPECT_EQ(pairs.GetCount(), 2u);
  pairs.MoveLast();
  EXPECT_EQ(Bytes(pairs.GetKey().Unbox()), Bytes(Key("c").Unbox()));
  pairs.MoveNext();
  EXPECT_FALSE(pairs.IsValid());
  pairs.MoveNext();
  pairs.MovePrev();
  EXPECT_FALSE(pairs.IsValid()) << "past the end it stays past the end";
  pairs.MoveFirst();
  pairs.MovePrev();
  EXPECT_FALSE(pairs.IsValid());
  pairs.MovePrev();
  pairs.MoveNext();
  EXPECT_FALSE(pairs.IsValid()) << "before the start it stays before the start";
  EXPECT_FALSE(pairs.HasMore());
  EXPECT_EQ(pairs.GetTag(), kNoIteratorTag);
}

TEST_F(MetaStoreProxyTest, AnApplySendsThePairsFromWhereTheIteratorStands) {
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    Answer(response, MetaStoreResponseMsg::APPLY_DATA_RESPONSE)->mutable_apply_data()->set_has_conflicts(true);
    return Send::Normally;
  };
  StageKeyRangeData data = TwoPairs();
  data.SetRange(BoxedRange(Key("a"), Key("f")));
  data.GetIterator()->MoveFirst();
  data.GetIterator()->MoveNext();
  const LogCapture log("RemoteKeystore");
  const ApplyDataResult result = Apply(data, StageStoreTime(Version(1, 2), Version(1, 3), 7));
  EXPECT_EQ(log.Count(4, "ApplyData() called without EpochManager!"), 1) << log.Joined();

  const MetaStoreRequestMsg sent = Request(0);
  EXPECT_EQ(sent.type(), MetaStoreRequestMsg::APPLY_DATA_REQUEST);
  EXPECT_FALSE(sent.has_version_packed()) << "an apply carries no call Version";
  const ApplyDataMsg& apply = sent.apply_data();
  EXPECT_EQ(apply.data().range().end_key(), Bytes(Key("f").GetBoxedTuple())) << "the narrowed range is sent";
  EXPECT_FALSE(apply.data().has_narrowed_range());
  ASSERT_EQ(apply.data().entries_size(), 1);
  EXPECT_EQ(apply.data().entries(0).key(), Bytes(Key("c").GetBoxedTuple()));
  EXPECT_EQ(apply.data().entries(0).value(), Bytes(Value("2").GetBoxedTuple()));
  EXPECT_EQ(apply.start_time_packed(), MetaStoreWire::Pack(Version(1, 2)));
  EXPECT_EQ(apply.current_time_packed(), MetaStoreWire::Pack(Version(1, 3)));
  EXPECT_FALSE(apply.has_node_id() || apply.has_epoch() || apply.has_connection_id())
      << "no epoch manager: no epoch parameters";
  EXPECT_FALSE(data.GetIterator()->IsValid()) << "the pairs were read to the end";

  EXPECT_TRUE(result.hasConflicts);
  EXPECT_EQ(result.time.start, Version(0, 5));
  EXPECT_EQ(result.time.current, Version(0, 9));
  EXPECT_EQ(result.time.extra, 0u);
}

TEST_F(MetaStoreProxyTest, AConflictReportReachesTheCallerWithItsTransactions) {
  StageKeyRangeData data = TwoPairs();
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    ServiceBaseProto::ResponseError* error = response.Envelope().mutable_error();
    error->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
    error->set_message("conflicts");
    ConflictErrorResponseMsg* report = error->MutableExtension(conflict_error);
    ConflictedTransactionMsg* first = report->add_transactions();
    for (const char* key : {"b", "c"}) {
      ServiceBaseProto::KeyValueMsg* entry = first->add_entries();
      entry->set_key(Bytes(Key(key).GetBoxedTuple()));
      entry->set_value(Bytes(Value(std::string("theirs-") + key).GetBoxedTuple()));
    }
    report->add_transactions()->add_entries()->set_key("ignored");
    return Send::Normally;
  };
  const Thrown thrown = ThrownBy<ConflictExtendedException>([&] { Apply(data); });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_TRUE(thrown.wrapped);
  try {
    Apply(data);
  } catch (const ConflictExtendedException& e) {
    const std::vector<BoxedKeyValue>& conflicts = e.GetConflicts();
    ASSERT_EQ(conflicts.size(), 2u) << "the first transaction only";
    EXPECT_EQ(conflicts[0].GetKey(), Key("b"));
    EXPECT_EQ(Bytes(conflicts[1].GetValue().Unbox()), Bytes(Value("theirs-c").Unbox()));
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)),
              conflicts[0].ToString() + "; " + conflicts[1].ToString() + "; ");
  }
}

TEST_F(MetaStoreProxyTest, AnInvalidStateWithoutConflictsStaysWhatItIs) {
  StageKeyRangeData data = TwoPairs();
  struct Case {
    const char* what;
    std::function<void(ServiceBaseProto::ResponseError&)> report;
  };
  const Case cases[] = {
      {"no report", [](ServiceBaseProto::ResponseError&) {}},
      {"a report without transactions",
       [](ServiceBaseProto::ResponseError& e) { e.MutableExtension(conflict_error); }},
  };
  const LogCapture log("RemoteKeystore");
  for (const Case& c : cases) {
    *answerer_ = [&c](const MetaStoreRequestMsg&, ResponseMessage& response) {
      ServiceBaseProto::ResponseError* error = response.Envelope().mutable_error();
      error->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
      error->set_message("stale range");
      c.report(*error);
      return Send::Normally;
    };
    try {
      Apply(data);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const ConflictException& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    } catch (const InvalidStateWithErrorException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "stale range") << c.what;
      EXPECT_NE(e.Response(), nullptr) << c.what << ": the answer stays reachable";
      EXPECT_EQ(dynamic_cast<const ExceptionWrapperBase*>(&e), nullptr) << c.what << ": a plain copy";
    }
  }
  EXPECT_EQ(log.Count(3, "Received conflict error without any conflicted keys!"), 1) << log.Joined();

  // A first transaction without entries: a conflict with nothing named.
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    response.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::INVALID_STATE);
    response.Envelope().mutable_error()->MutableExtension(conflict_error)->add_transactions();
    return Send::Normally;
  };
  try {
    Apply(data);
    ADD_FAILURE() << "no failure";
  } catch (const ConflictExtendedException& e) {
    EXPECT_TRUE(e.GetConflicts().empty());
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "");
  }
}

TEST_F(MetaStoreProxyTest, AProcedureCallCarriesItsParametersAndReturnsItsRanges) {
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    InvokeProcResponse* invoked =
        Answer(response, MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE)->mutable_invoke_proc();
    invoked->set_result(Bytes(MakeTuple("done")));
    invoked->set_extra_result(Bytes(MakeTuple("extra")));
    KeyRangeDataMsg* first = invoked->add_data();
    SetRange(first->mutable_range(), "a", "c");
    AddPair(first, "b", "1");
    KeyRangeDataMsg* second = invoked->add_data();
    SetRange(second->mutable_range(), "x", "z");
    return Send::Normally;
  };
  ProcParams params("ListThings", Tuple());
  params.maxKeys = 3;
  params.readVersion = Version(2, 8);
  StageProcResult result = Invoke(params);

  const MetaStoreRequestMsg sent = Request(0);
  EXPECT_EQ(sent.type(), MetaStoreRequestMsg::INVOKE_PROCEDURE_REQUEST);
  EXPECT_EQ(sent.version_packed(), MetaStoreWire::Pack(Version(2, 8)));
  EXPECT_EQ(sent.invoke_proc().proc_name(), "ListThings");
  EXPECT_TRUE(sent.invoke_proc().has_params()) << "sent also when empty";
  EXPECT_FALSE(sent.invoke_proc().has_extra_params());
  EXPECT_EQ(sent.invoke_proc().max_keys(), 3u);
  EXPECT_FALSE(sent.invoke_proc().has_max_size());

  EXPECT_EQ(Bytes(result.value), Bytes(MakeTuple("done")));
  EXPECT_EQ(Bytes(result.secondValue), Bytes(MakeTuple("extra")));
  EXPECT_EQ(result.storeTime.current, Version(0, 9));
  ASSERT_EQ(result.results.size(), 2u);
  EXPECT_EQ(result.results[1].GetRange(), BoxedRange(Key("x"), Key("z")));
  result.results[0].GetIterator()->MoveFirst();
  EXPECT_EQ(Bytes(result.results[0].GetIterator()->GetKey().Unbox()), Bytes(Key("b").Unbox()));
  result.results[1].GetIterator()->MoveFirst();
  EXPECT_FALSE(result.results[1].GetIterator()->IsValid());

  // Without a read version no call Version is sent.
  (void)Invoke(ProcParams("ListThings", Tuple(), MakeTuple("second")));
  const MetaStoreRequestMsg again = Request(1);
  EXPECT_FALSE(again.has_version_packed() || again.has_version());
  EXPECT_EQ(again.invoke_proc().extra_params(), Bytes(MakeTuple("second")));
}

TEST_F(MetaStoreProxyTest, GetVersionSwitchesTheVersionFormOfLaterRequests) {
  *answerer_ = [](const MetaStoreRequestMsg& request, ResponseMessage& response) {
    MetaStoreResponseMsg* answer = Answer(response, request.type() == MetaStoreRequestMsg::FETCH_DATA_REQUEST
                                                        ? MetaStoreResponseMsg::FETCH_DATA_RESPONSE
                                                        : MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE);
    answer->mutable_invoke_proc()->set_result(
        Bytes(ServerVersionInfo(KeyStackV3, ExecutableVersion::SemVer(1, 2, 3)).ToTuple()));
    answer->clear_start_time_packed();
    answer->clear_current_time_packed();
    MetaStoreWire::Write(Version(0, 1), answer->mutable_start_time());
    MetaStoreWire::Write(Version(0, 2), answer->mutable_current_time());
    SetRange(answer->mutable_fetch_keys()->mutable_data()->mutable_range(), "a", "z");
    return Send::Normally;
  };
  (void)Invoke(ProcParams("GetVersion"));
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV3);
  FetchQuery query(BoxedRange(Key("a"), Key("z")), 0, UINT64_MAX, UINT64_MAX);
  query.since = Version(4, 1);
  (void)Fetch(query);
  const MetaStoreRequestMsg sent = Request(1);
  EXPECT_FALSE(sent.has_version_packed());
  EXPECT_EQ(MetaStoreWire::Read(sent.version()), Version(4, 1));
}

TEST_F(MetaStoreProxyTest, AGetVersionAnswerWithOnlyPackedTimesFailsAfterSwitching) {
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& response) {
    Answer(response, MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE)
        ->mutable_invoke_proc()
        ->set_result(Bytes(ServerVersionInfo(KeyStackV3, ExecutableVersion::SemVer(1, 2, 3)).ToTuple()));
    return Send::Normally;
  };
  EXPECT_TRUE(ThrownBy<SerializationException>([&] { (void)Invoke(ProcParams("GetVersion")); }).thrown);
  EXPECT_EQ(CurrentKeyStackVersion().load(), KeyStackV3) << "the new key-stack version stays";
}

// Each malformed answer fails its own call, and the proxy goes on serving.
TEST_F(MetaStoreProxyTest, AMalformedAnswerFailsOnlyItsCall) {
  StageKeyRangeData data = TwoPairs();
  struct Case {
    const char* what;
    Answerer answer;
    const char* text;
  };
  const Case cases[] = {
      {"no metadata-store part (its type reads as a fetch answer)",
       [](const MetaStoreRequestMsg&, ResponseMessage&) { return Send::Normally; },
       "Incorrect response type for apply"},
      {"the wrong type",
       [](const MetaStoreRequestMsg&, ResponseMessage& r) {
         Answer(r, MetaStoreResponseMsg::INVOKE_PROCEDURE_RESPONSE);
         return Send::Normally;
       },
       "Incorrect response type for apply"},
      {"no store time",
       [](const MetaStoreRequestMsg&, ResponseMessage& r) {
         r.Envelope().MutableExtension(meta_store_response)->set_type(MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
         return Send::Normally;
       },
       "Unable to deserialize message time."},
      {"half a store time",
       [](const MetaStoreRequestMsg&, ResponseMessage& r) {
         MetaStoreResponseMsg* answer = Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
         answer->clear_current_time_packed();
         MetaStoreWire::Write(Version(0, 1), answer->mutable_current_time());
         return Send::Normally;
       },
       "Unable to deserialize message time."},
  };
  for (const Case& c : cases) {
    *answerer_ = c.answer;
    try {
      Apply(data);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), c.text) << c.what;
    }
  }
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& r) {
    Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
    return Send::Normally;
  };
  EXPECT_FALSE(Apply(data).hasConflicts);
}

TEST_F(MetaStoreProxyTest, AnAnswerFromAnOlderServerFailsOnlyItsCall) {
  StageKeyRangeData data = TwoPairs();
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& r) {
    Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
    r.Envelope().set_version_major(0);
    r.Envelope().set_version_minor(0);
    return Send::AsIs;
  };
  EXPECT_EQ(WrappedMessageOf<ClientVersionException>([&] { Apply(data); }), "Incompatible client version.");
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& r) {
    Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
    return Send::Normally;
  };
  EXPECT_NO_THROW(Apply(data));
}

TEST_F(MetaStoreProxyTest, AnAnswerWithAnUnknownIdFailsOnlyItsCall) {
  StageKeyRangeData stray = TwoPairs();
  StageKeyRangeData good = TwoPairs();
  // The first request is answered under an id nobody issued; the second
  // properly.
  *answerer_ = [calls = 0](const MetaStoreRequestMsg&, ResponseMessage& r) mutable {
    Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
    if (calls++ == 0) {
      r.Envelope().set_request_id(r.Envelope().request_id() ^ 0xFFFF);
    }
    return Send::Normally;
  };
  LogCapture log("RemoteKeystore");
  std::future<ApplyDataResult> first = MakeExternalCall(0, proxy_, &SyncStore::ApplyData, &stray, StageStoreTime());
  ASSERT_TRUE(requests_->WaitFor(1));
  EXPECT_TRUE(log.WaitFor(" with an invalid id ")) << "the stray answer is dropped";
  EXPECT_NO_THROW(Apply(good)) << "the next call is not disturbed";
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "still waiting";

  // Its deadline ("MetadataUpdatesTimeout", 60 s) passes: it fails alone.
  clock_->Advance(std::chrono::milliseconds(60001));
  CallExternal(0, proxy_, &TimeoutMonitor::CheckTimeout);
  const std::string text = WrappedMessageOf<TimeoutException>([&] { first.get(); });
  EXPECT_NE(text.find(": Call to the Orvik Kelsums service timed out."), std::string::npos) << text;
}

TEST_F(MetaStoreProxyTest, TheTimeoutFollowsTheSetting) {
  CallExternal(0, proxy_, &Config::Configurable::ApplySettings,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{2})});
  ExpectAnUnansweredCallToTimeOutAfter(std::chrono::seconds(2));

  EXPECT_TRUE(ThrownBy<InvalidKeyException>([&] {
                CallExternal(0, proxy_, &Config::Configurable::ApplySettings, Config::SettingList{});
              }).thrown);
}

TEST_F(MetaStoreProxyTest, AChangeNoticeSetsTheTimeoutAndOneWithoutItLeavesItAsItIs) {
  CallExternal(0, proxy_, &Config::ConfigObserver::OnConfigChanged,
               Config::SettingList{Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{2})});
  CallExternal(0, proxy_, &Config::ConfigObserver::OnConfigChanged, Config::SettingList{});
  ExpectAnUnansweredCallToTimeOutAfter(std::chrono::seconds(2));
}

// Applies with the node's epoch: acknowledged after an answer; an epoch
// failure goes to the manager's observer and leaves the epoch open.
class MetaStoreProxyEpochTest : public MetaStoreProxyTest {
 protected:
  MetaStoreProxyEpochTest() {
    EpochManagerParams params;
    params.rootFolder = dir_.Path().string();
    params.nodeId = 5;
    params.observer = [this](const std::string& message) {
      observed_->Add(message);
      if (observerThrows_) {
        ORVIK_THROW(ReportEpochException(message, 0));
      }
    };
    manager_ = std::make_shared<EpochManager>(params);
    CallExternal(0, proxy_, &ProxyEpochControl::SetEpochManager, manager_);
    *answerer_ = [this](const MetaStoreRequestMsg&, ResponseMessage& r) {
      if (refuse_) {
        r.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::EPOCH_ERROR);
        r.Envelope().mutable_error()->set_message("epoch refused");
      } else {
        Answer(r, MetaStoreResponseMsg::APPLY_DATA_RESPONSE);
      }
      return Send::Normally;
    };
  }

  TempDir dir_;
  std::shared_ptr<EpochManager> manager_;
  std::shared_ptr<Inbox<std::string>> observed_ = std::make_shared<Inbox<std::string>>();
  std::atomic<bool> observerThrows_{true};
  std::atomic<bool> refuse_{false};
};

TEST_F(MetaStoreProxyEpochTest, AnAnsweredApplyAcknowledgesItsEpoch) {
  StageKeyRangeData data = TwoPairs();
  const LogCapture log("RemoteKeystore");
  Apply(data);
  EXPECT_EQ(log.Count("without EpochManager"), 0);
  const ApplyDataMsg sent = Request(0).apply_data();
  EXPECT_EQ(sent.node_id(), 5u);
  EXPECT_TRUE(sent.has_epoch());
  EXPECT_TRUE(sent.has_connection_id());
  EXPECT_EQ(manager_->LoadEpoch(), std::make_tuple(sent.epoch(), true));

  Apply(data);
  EXPECT_GT(Request(1).apply_data().epoch(), sent.epoch()) << "an acknowledged epoch is not used again";
}

TEST_F(MetaStoreProxyEpochTest, AnEpochFailureGoesToTheObserverAndLeavesTheEpochOpen) {
  StageKeyRangeData data = TwoPairs();
  refuse_ = true;
  EXPECT_EQ(MessageOf<ReportEpochException>([&] { Apply(data); }), "epoch refused Error code: 0");
  ASSERT_TRUE(observed_->WaitFor(1));
  EXPECT_EQ(observed_->At(0), "epoch refused");
  const uint64_t epoch = Request(0).apply_data().epoch();
  EXPECT_EQ(manager_->LoadEpoch(), std::make_tuple(epoch, false));
  EXPECT_EQ(requests_->Size(), 1u) << "the request is not sent again";

  refuse_ = false;
  Apply(data);
  EXPECT_EQ(Request(1).apply_data().epoch(), epoch) << "the open epoch is sent again";
  EXPECT_EQ(manager_->LoadEpoch(), std::make_tuple(epoch, true));
}

TEST_F(MetaStoreProxyEpochTest, AnObserverThatReturnsLeavesTheEpochFailureToTheCaller) {
  StageKeyRangeData data = TwoPairs();
  refuse_ = true;
  observerThrows_ = false;
  EXPECT_EQ(MessageOf<EpochServiceException>([&] { Apply(data); }), "epoch refused");
  const uint64_t epoch = Request(0).apply_data().epoch();
  EXPECT_EQ(manager_->LoadEpoch(), std::make_tuple(epoch, true));
}

TEST_F(MetaStoreProxyTest, WithoutAnEpochManagerAnEpochFailureReachesTheCaller) {
  StageKeyRangeData data = TwoPairs();
  *answerer_ = [](const MetaStoreRequestMsg&, ResponseMessage& r) {
    r.Envelope().mutable_error()->set_status(ServiceBaseProto::ResponseError::EPOCH_ERROR);
    r.Envelope().mutable_error()->set_message("no epoch");
    return Send::Normally;
  };
  EXPECT_EQ(MessageOf<EpochServiceException>([&] { Apply(data); }), "no epoch");
}

}  // namespace

namespace {

TEST(RemoteKeystoreSettingsTest, TheTimeoutSettingTakesOneToThreeHundredSeconds) {
  const Config::SettingDefinitionList& table = DefineRemoteKeystoreSettings();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(&table, &DefineRemoteKeystoreSettings()) << "one table for the process";
  const Config::SettingDefinition& timeout = table[0];
  EXPECT_EQ(timeout.GetFullName(), "RemoteKeystore.MetadataUpdatesTimeout");
  EXPECT_EQ(Config::GetRequiredUInt32("MetadataUpdatesTimeout", {Config::MakeDefaultSetting(timeout)}), 60u);
  struct Case {
    Config::Setting setting;
    bool valid;
  };
  const Case cases[] = {
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{1}), true},
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{300}), true},
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{0}), false},
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint32_t{301}), false},
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", uint64_t{60}), false},
      {Config::Setting("RemoteKeystore.MetadataUpdatesTimeout", std::string("60")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeout.Validate(c.setting), c.valid) << c.setting.GetValueString();
  }
}

}  // namespace

namespace {

TEST_F(MetaStoreProxyTest, WithProfilingOnEachOperationIsTimedUnderItsName) {
  *answerer_ = [](const MetaStoreRequestMsg& request, ResponseMessage& response) {
    Answer(response, static_cast<MetaStoreResponseMsg::Type>(request.type()));
    SetRange(response.Envelope()
                 .MutableExtension(meta_store_response)
                 ->mutable_fetch_keys()
                 ->mutable_data()
                 ->mutable_range(),
             "a", "z");
    return Send::Normally;
  };
  SetProfilingEnabled(true);
  const ScopedAction off([] { SetProfilingEnabled(false); });
  (void)Fetch(FetchQuery(BoxedRange(Key("a"), Key("z")), 0, UINT64_MAX, UINT64_MAX));
  StageKeyRangeData data = TwoPairs();
  (void)Apply(data);
  (void)Invoke(ProcParams("Anything"));
  for (const char* name :
       {"MetaStoreProxy::FetchData", "MetaStoreProxy::ApplyData", "MetaStoreProxy::InvokeStageProc"}) {
    EXPECT_EQ(ProfilerRegistry::Instance().FindMatching(name).count(name), 1u) << name;
  }
}

}  // namespace
