// The atomic-counter and epoch proxies against a service that answers as a
// test scripts it, in one actor system.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "AtomicCounter.pb.h"
#include "Epoch.pb.h"
#include "Node/AtomicCounterProxy.h"
#include "Node/EpochProxy.h"
#include "ServiceTestSupport.h"
#include "WireBytes.h"

namespace {

using namespace service_test;

// Answers every request through `answer`, which fills the response; keeps
// the serialised service extension of each request.
using AnswerScript = std::function<void(const RequestMessage&, ResponseMessage&)>;

class ScriptedHub : public ServiceBase<CallableActor<>> {
 public:
  ScriptedHub(AnswerScript answer, std::shared_ptr<Inbox<std::string>> extensions,
              std::shared_ptr<Inbox<Seen>> envelopes)
      : ServiceBase(KeyStackUnknown, 100),
        answer_(std::move(answer)),
        extensions_(std::move(extensions)),
        envelopes_(std::move(envelopes)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    envelopes_->Add(SeenOf(*request));
    if (request->Envelope().HasExtension(counter_request)) {
      extensions_->Add(request->Envelope().GetExtension(counter_request).SerializePartialAsString());
    } else if (request->Envelope().HasExtension(epoch_request)) {
      extensions_->Add(request->Envelope().GetExtension(epoch_request).SerializePartialAsString());
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    answer_(*request, *response);
    Reply(std::move(response), *request);
  }

 private:
  AnswerScript answer_;
  std::shared_ptr<Inbox<std::string>> extensions_;
  std::shared_ptr<Inbox<Seen>> envelopes_;
};

class NodeServicesTest : public ServiceFixture {
 protected:
  ActorRef Hub(AnswerScript answer) {
    return Create("Hub", [=, this] { return new ScriptedHub(answer, extensions_, received_); });
  }

  ActorRef CounterProxy(const ActorRef& hub) {
    return Create("RemoteAtomicCounter", [=] { return new AtomicCounterProxy(hub, nullptr, nullptr); });
  }

  ActorRef EpochProxyFor(const ActorRef& hub, EpochProxyControl::FailureHandler handler) {
    return Create("RemoteEpochService", [=] { return new EpochProxy(hub, nullptr, nullptr, handler); });
  }

  std::shared_ptr<Inbox<std::string>> extensions_ = std::make_shared<Inbox<std::string>>();
};

// ---- Atomic counter ----------------------------------------------------------------

TEST_F(NodeServicesTest, IncrementSendsTheCounterRequestAndReturnsTheHubsValue) {
  ActorRef proxy = CounterProxy(Hub([](const RequestMessage&, ResponseMessage& response) {
    response.Envelope().MutableExtension(counter_response)->set_value(42);
  }));
  EXPECT_EQ(CallExternal(0, proxy, &AtomicCounterBase::Increment, std::string("NodeIndex"), int64_t{1}), 42);
  ASSERT_TRUE(extensions_->WaitFor(1));
  EXPECT_EQ(extensions_->At(0),
            Bytes({0x08, 0x02, 0x12, 0x09, 'N', 'o', 'd', 'e', 'I', 'n', 'd', 'e', 'x', 0x18, 0x01}));
  EXPECT_EQ(received_->At(0).timeoutMs, 30000u);
}

TEST_F(NodeServicesTest, ExchangeSendsNegativeValuesAsTenByteVarints) {
  ActorRef proxy = CounterProxy(Hub([](const RequestMessage&, ResponseMessage& response) {
    response.Envelope().MutableExtension(counter_response)->set_value(-7);
  }));
  EXPECT_EQ(CallExternal(0, proxy, &AtomicCounterBase::Exchange, std::string(""), int64_t{-1}), -7);
  ASSERT_TRUE(extensions_->WaitFor(1));
  EXPECT_EQ(extensions_->At(0),
            Bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST_F(NodeServicesTest, AnAnswerWithoutACounterReadsAsZero) {
  ActorRef proxy = CounterProxy(Hub([](const RequestMessage&, ResponseMessage&) {}));
  EXPECT_EQ(CallExternal(0, proxy, &AtomicCounterBase::Increment, std::string("c"), int64_t{5}), 0);
}

TEST_F(NodeServicesTest, TheOperationsOnlyLocalCountersServeFailWithoutSending) {
  ActorRef proxy = CounterProxy(Hub([](const RequestMessage&, ResponseMessage&) {}));
  try {
    CallExternal(0, proxy, &AtomicCounterBase::ClampToMin, std::string("c"), int64_t{5});
    FAIL();
  } catch (const NotImplementedException& e) {
    EXPECT_STREQ(e.what(), "ClampToMin is not implemented for AtomicCounterProxy");
  }
  try {
    CallExternal(0, proxy, &AtomicCounterBase::SetNodeIdReservedCount, int64_t{5});
    FAIL();
  } catch (const NotImplementedException& e) {
    EXPECT_STREQ(e.what(), "SetNodeIdReservedCount is not supported for AtomicCounterProxy");
  }
  EXPECT_EQ(received_->Size(), 0u);
}

// ---- Epochs ------------------------------------------------------------------------

TEST_F(NodeServicesTest, ConnectAndReportCarryTheirFieldsAndReturnTheHubsAnswer) {
  ActorRef proxy =
      EpochProxyFor(Hub([](const RequestMessage& request, ResponseMessage& response) {
                      EpochResponseMsg* answer = response.Envelope().MutableExtension(epoch_response);
                      answer->set_status(EpochResponseMsg::OK);
                      if (request.Envelope().GetExtension(epoch_request).type() == EpochRequestMsg::CONNECT_EPOCH) {
                        answer->set_connection(0);  // present, so a valid answer
                      } else {
                        answer->set_previousepoch(7);
                      }
                    }),
                    nullptr);
  EXPECT_EQ(CallExternal(0, proxy, &EpochBase::ConnectEpoch, NodeId{5}, uint64_t{7}), 0u);
  EXPECT_EQ(CallExternal(0, proxy, &EpochBase::ReportEpoch, NodeId{5}, uint64_t{8}, uint64_t{3}), 7u);
  ASSERT_TRUE(extensions_->WaitFor(2));
  EXPECT_EQ(extensions_->At(0), Bytes({0x08, 0x01, 0x10, 0x05, 0x18, 0x07}));
  EXPECT_EQ(extensions_->At(1), Bytes({0x08, 0x02, 0x10, 0x05, 0x18, 0x08, 0x20, 0x03}));
  EXPECT_EQ(received_->At(0).timeoutMs, 30000u);
}

TEST_F(NodeServicesTest, AnEpochRefusalCallsTheHandlerFirstThenFails) {
  auto calls = std::make_shared<Inbox<std::string>>();
  ActorRef proxy = EpochProxyFor(
      Hub([](const RequestMessage&, ResponseMessage& response) {
        response.Envelope().MutableExtension(epoch_response)->set_status(EpochResponseMsg::ERROR_OUT_OF_DATE);
      }),
      [calls](const std::string& text) { calls->Add(text); });
  try {
    CallExternal(0, proxy, &EpochBase::ReportEpoch, NodeId{5}, uint64_t{8}, uint64_t{3});
    FAIL();
  } catch (const ReportEpochExtendedException& e) {
    EXPECT_EQ(e.ErrorCode(), 2u);
    EXPECT_EQ(e.NodeId(), 5u);
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "NodeId: 5 Error code: 2");
  }
  ASSERT_EQ(calls->Size(), 1u);
  EXPECT_EQ(calls->At(0), "Epoch failure.");
}

TEST_F(NodeServicesTest, AnOkAnswerWithoutTheExpectedFieldIsAnInternalError) {
  ActorRef proxy = EpochProxyFor(Hub([](const RequestMessage&, ResponseMessage& response) {
                                   response.Envelope().MutableExtension(epoch_response)->set_previousepoch(9);
                                 }),
                                 nullptr);
  try {
    CallExternal(0, proxy, &EpochBase::ConnectEpoch, NodeId{5}, uint64_t{7});
    FAIL();
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Internal error.");
  }
}

// ---- Messages ----------------------------------------------------------------------

TEST(NodeMessagesTest, UnknownEnumeratorsStayUnknownFieldsAndClearRestoresTheFirstEnumerator) {
  EpochResponseMsg response;
  ASSERT_TRUE(response.ParsePartialFromString(Bytes({0x08, 0x03})));
  EXPECT_FALSE(response.has_status());
  EXPECT_FALSE(response.IsInitialized());
  EXPECT_EQ(response.SerializePartialAsString(), Bytes({0x08, 0x03}));

  EpochRequestMsg request;
  request.set_type(EpochRequestMsg::REPORT_EPOCH);
  request.Clear();
  EXPECT_EQ(request.type(), EpochRequestMsg::CONNECT_EPOCH);

  CounterRequestMsg counter;
  EXPECT_EQ(counter.type(), CounterRequestMsg::EXCHANGE_COUNTER);
  EXPECT_EQ(counter.SerializePartialAsString(), "");
  EXPECT_FALSE(counter.IsInitialized());
  EXPECT_EQ(counter.GetTypeName(), "CounterRequestMsg");
}

}  // namespace
