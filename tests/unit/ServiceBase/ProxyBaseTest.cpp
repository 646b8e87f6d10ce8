#include "Service/ServiceBase/ProxyBase.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <typeinfo>

#include "LogCapture.h"
#include "ServiceTestSupport.h"

namespace service_test {
namespace {

using Error = ServiceBaseProto::ResponseError;

class ProxyBaseTest : public ServiceFixture {
 protected:
  ActorRef CreateProxy(const ActorRef& service, const ActorRef& heartbeat = nullptr,
                       const ActorRef& tokens = nullptr) {
    return Create("Proxy", [=, this] { return new TestProxy(service, heartbeat, tokens, clock_); });
  }

  // Starts a Ping from outside; the future completes with its outcome.
  std::future<uint64_t> StartPing(const ActorRef& proxy, int64_t timeoutMs = 30000) {
    return MakeExternalCall(0, proxy, &Pinger::Ping, timeoutMs);
  }

  template <typename E>
  static std::string FailureOf(std::future<uint64_t>& ping) {
    try {
      ping.get();
    } catch (const E& e) {
      return GetOriginalExceptionMessage(e);
    } catch (const std::exception& e) {
      return std::string("other exception: ") + typeid(e).name() + " " + e.what();
    }
    return "no failure";
  }

  static bool Answer(const RequestMessage&) { return true; }
  static bool Hold(const RequestMessage&) { return false; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ProxyBaseTest, RequestsCarryIdsVersionAndTimeOutAndAnswersComeBack) {
  ActorRef proxy = CreateProxy(CreateService(Answer));
  const uint64_t first = CallExternal(0, proxy, &Pinger::Ping, int64_t{1500});
  const uint64_t second = CallExternal(0, proxy, &Pinger::Ping, int64_t{1500});
  // Random upper half per proxy, lower half counting from 0.
  EXPECT_EQ(first & 0xFFFFFFFFu, 0u);
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(received_->WaitFor(2));
  const Seen request = received_->At(0);
  const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
  EXPECT_EQ(request.requestId, first);
  EXPECT_EQ(request.major, own.Major());
  EXPECT_EQ(request.minor, own.Minor());
  EXPECT_EQ(request.build, own.Build());
  EXPECT_EQ(request.timeoutMs, 1500u);
  EXPECT_FALSE(request.hasToken) << "no session-token source, no token field";
  EXPECT_FALSE(request.hasPriority);
}

TEST_F(ProxyBaseTest, SessionTokenComesFromTheSourceAndFollowsItsNews) {
  SessionSource* source = nullptr;
  ActorRef tokens = Create("Session", [&] { return source = new SessionSource("token-1"); });
  // The service base refuses tokens it cannot verify; a bare service shows
  // what the proxy sends.
  ActorRef service = Create("RawService", [this] { return new RawService(received_); });
  ActorRef proxy = CreateProxy(service, nullptr, tokens);
  CallExternal(0, proxy, &Pinger::Ping, int64_t{30000});
  CallExternal(0, proxy, &SessionTokenObserver::SetSessionToken, std::string("token-2"));
  CallExternal(0, proxy, &Pinger::Ping, int64_t{30000});
  ASSERT_TRUE(received_->WaitFor(2));
  EXPECT_EQ(received_->At(0).token, "token-1");
  EXPECT_EQ(received_->At(1).token, "token-2");
  ASSERT_EQ(source->observers.size(), 1u);
  EXPECT_EQ(source->observers[0], proxy);

  system_.StopActor(proxy, std::chrono::seconds(10));
  EXPECT_EQ(source->removed.load(), 1) << "a stopping proxy deregisters";
}

// ---- Answers with an error status ----------------------------------------------

struct StatusCase {
  const char* name;
  Error::Status status;
  const std::type_info& type;
  const char* text;
};

class StatusMappingTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMappingTest, EachStatusHasItsExceptionAndText) {
  const StatusCase& c = GetParam();
  auto response = std::make_unique<ResponseMessage>();
  response->Envelope().mutable_error()->set_status(c.status);
  response->Envelope().mutable_error()->set_message("the service's words");
  const std::exception_ptr failure = proxy_detail::CreateException(std::move(response));
  try {
    std::rethrow_exception(failure);
  } catch (const ExceptionWrapperBase& wrapped) {
    const auto& error = dynamic_cast<const std::exception&>(wrapped);
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), c.text);
    // The domain type, inside its wrapper.
    bool matches = false;
    try {
      std::rethrow_exception(failure);
    } catch (const InternalErrorException&) {
      matches = c.type == typeid(InternalErrorException);
    } catch (const IoException&) {
      matches = c.type == typeid(IoException);
    } catch (const InvalidKeyException&) {
      matches = c.type == typeid(InvalidKeyException);
    } catch (const InvalidArgumentException&) {
      matches = c.type == typeid(InvalidArgumentException);
    } catch (const InvalidStateWithErrorException& e) {
      matches = c.type == typeid(InvalidStateWithErrorException) && e.Response() != nullptr;
    } catch (const UnauthorizedException&) {
      matches = c.type == typeid(UnauthorizedException);
    } catch (const EpochServiceException&) {
      matches = c.type == typeid(EpochServiceException);
    } catch (const TerminateClientException&) {
      matches = c.type == typeid(TerminateClientException);
    } catch (const UnknownException&) {
      matches = c.type == typeid(UnknownException);
    } catch (...) {
    }
    EXPECT_TRUE(matches) << c.name;
  } catch (...) {
    FAIL() << "not a wrapped exception";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusMappingTest,
    ::testing::Values(
        StatusCase{"Unknown", Error::UNKNOWN, typeid(UnknownException), "the service's words"},
        StatusCase{"Internal", Error::INTERNAL_ERROR, typeid(InternalErrorException), "Proxy error"},
        StatusCase{"Io", Error::IO_ERROR, typeid(IoException), "the service's words"},
        StatusCase{"InvalidKey", Error::INVALID_KEY, typeid(InvalidKeyException), "Invalid key."},
        StatusCase{"InvalidArgument", Error::INVALID_ARGUMENT, typeid(InvalidArgumentException),
                   "the service's words"},
        StatusCase{"InvalidState", Error::INVALID_STATE, typeid(InvalidStateWithErrorException),
                   "the service's words"},
        StatusCase{"Unauthorized", Error::UNAUTHORIZED, typeid(UnauthorizedException), "the service's words"},
        StatusCase{"Epoch", Error::EPOCH_ERROR, typeid(EpochServiceException), "the service's words"},
        StatusCase{"Terminate", Error::TERMINATE_CLIENT, typeid(TerminateClientException), "the service's words"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyBaseTest, AServiceFailureReachesTheCallerAsItsException) {
  ActorRef proxy = CreateProxy(CreateService(
      [](const RequestMessage&) -> bool { ORVIK_THROW(InvalidArgumentException("Unsupported message type")); }));
  auto ping = StartPing(proxy);
  const std::string text = FailureOf<InvalidArgumentException>(ping);
  EXPECT_NE(text.find("Unsupported message type"), std::string::npos) << text;
}

// The mismatch concerns the whole process, whichever proxy met it: its line
// goes to the process-wide logger, not to the proxy's own.
TEST_F(ProxyBaseTest, AnAnswerFromAnOlderServerFailsWithClientVersionException) {
  ActorRef service = CreateService(Hold);
  LogCapture root("");
  LogCapture proxyLog("Proxy");
  ActorRef proxy = CreateProxy(service);
  auto ping = StartPing(proxy);
  ASSERT_TRUE(received_->WaitFor(1));
  const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
  ASSERT_GT(own.Minor(), 0) << "the test needs a lower minor number than the client's";
  ASSERT_EQ(CallExternal(0, service, &HeldRequests::AnswerHeldWithVersion, uint32_t{own.Major()},
                         uint32_t(own.Minor() - 1)),
            1);
  EXPECT_EQ(FailureOf<ClientVersionException>(ping), "Incompatible client version.");
  std::ostringstream expected;
  expected << "Incompatible versions! Server version: "
           << ExecutableVersion::SemVer(own.Major(), static_cast<uint8_t>(own.Minor() - 1), 1)
           << ", your version: " << own << "!";
  EXPECT_EQ(root.Count(3, expected.str()), 1) << root.Joined();
  EXPECT_EQ(proxyLog.Count("Incompatible versions!"), 0) << proxyLog.Joined();
}

// ---- Deadlines -------------------------------------------------------------------

TEST_F(ProxyBaseTest, ARequestPastItsDeadlineFailsAndItsLateAnswerIsDropped) {
  ActorRef service = CreateService(Hold);
  ActorRef proxy = CreateProxy(service);
  auto ping = StartPing(proxy, 30000);
  ASSERT_TRUE(received_->WaitFor(1));

  clock_->Set(std::chrono::milliseconds(29999));
  CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
  EXPECT_EQ(ping.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "not yet due";

  clock_->Set(std::chrono::milliseconds(30000));
  CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
  EXPECT_EQ(FailureOf<TimeoutException>(ping), proxy->GetUri() + ": Call to the Orvik Kelsums service timed out.");

  // The late answer matches nothing; the proxy goes on serving.
  ASSERT_EQ(CallExternal(0, service, &HeldRequests::AnswerHeld), 1);
  auto next = StartPing(proxy);
  ASSERT_TRUE(received_->WaitFor(2));
  ASSERT_EQ(CallExternal(0, service, &HeldRequests::AnswerHeld), 1);
  EXPECT_EQ(next.get(), received_->At(1).requestId);
}

TEST_F(ProxyBaseTest, AMaximumTimeOutPullsPendingDeadlinesIn) {
  ActorRef service = CreateService(Hold);
  ActorRef proxy = CreateProxy(service);
  auto ping = StartPing(proxy, 30000);
  ASSERT_TRUE(received_->WaitFor(1));
  CallExternal(0, proxy, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(1000));
  clock_->Set(std::chrono::milliseconds(1000));
  CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
  EXPECT_NE(FailureOf<TimeoutException>(ping).find("timed out"), std::string::npos);
}

// ---- Connection and stop --------------------------------------------------------

TEST_F(ProxyBaseTest, ALostConnectionFailsPendingCallsAndRefusesNewOnesUntilBack) {
  ActorRef service = CreateService(Hold);
  HeartbeatSource* source = nullptr;
  ActorRef heartbeat = Create("Heartbeat", [&] { return source = new HeartbeatSource(); });
  ActorRef proxy = CreateProxy(service, heartbeat);

  // Calls wait for the proxy's start, which registers it with the source.
  auto pending = StartPing(proxy);
  ASSERT_TRUE(received_->WaitFor(1));
  ASSERT_EQ(source->observers.size(), 1u);
  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, false);
  EXPECT_EQ(FailureOf<TransportException>(pending), "Failed to establish connection to the Orvik Kelsums service.");

  auto refused = StartPing(proxy);
  EXPECT_EQ(FailureOf<TransportException>(refused), "Failed to establish connection to the Orvik Kelsums service.");
  EXPECT_EQ(received_->Size(), 1u) << "a refused call sends nothing";

  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, true);
  auto again = StartPing(proxy);
  ASSERT_TRUE(received_->WaitFor(2));
  ASSERT_EQ(CallExternal(0, service, &HeldRequests::AnswerHeld), 2);
  EXPECT_EQ(again.get(), received_->At(1).requestId);
}

TEST_F(ProxyBaseTest, StoppingTheProxyFailsItsPendingCalls) {
  ActorRef service = CreateService(Hold);
  ActorRef proxy = CreateProxy(service);
  auto ping = StartPing(proxy);
  ASSERT_TRUE(received_->WaitFor(1));
  system_.StopActor(proxy, std::chrono::seconds(10));
  EXPECT_EQ(FailureOf<ActorStoppedException>(ping), "ActorStoppedException");
}

}  // namespace
}  // namespace service_test
