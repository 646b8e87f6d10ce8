#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "ServiceTestSupport.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "AuthMessage.pb.h"
#include "Session/AuthProxy.h"
#include "SessionRequest.pb.h"
#include "SessionServiceFixture.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

// Records every heartbeat it is told.
class HeartbeatRecorder : public CallableActor<HeartbeatObserver> {
 public:
  explicit HeartbeatRecorder(std::shared_ptr<Inbox<bool>> heard) : heard_(std::move(heard)) {}
  void OnHeartbeat(bool connected) override { heard_->Add(connected); }

 private:
  std::shared_ptr<Inbox<bool>> heard_;
};

// A clock the test moves; read on the session's turns.
struct TestClock {
  std::atomic<int64_t> micros{1000000};
};

// The hub's session service as the test plays it: answers each login with
// "session-<n>" and keeps what it was sent.
session_test::Answer NumberedSessions(std::shared_ptr<std::atomic<int>> count) {
  return [count](const RequestMessage& request, ResponseMessage& response) {
    auto* body = response.Envelope().MutableExtension(session_response);
    body->set_type(request.Envelope().GetExtension(session_request).type());
    body->set_session_token("session-" + std::to_string(++*count));
  };
}

class ServerSessionActorTest : public ::testing::Test {
 protected:
  TestHub::HubOptions Options() const {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    return options;
  }

  template <typename Builder>
  static ActorRef Create(ActorSystem& system, const std::string& name, Builder builder) {
    return system.CreateActorOf(system.GetDispatcher(), name, std::move(builder));
  }

  TempDir dir_;
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> logins_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<Inbox<bool>> heard_ = std::make_shared<Inbox<bool>>();
  std::shared_ptr<Inbox<service_test::Seen>> served_ = std::make_shared<Inbox<service_test::Seen>>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

TEST_F(ServerSessionActorTest, AStoppedAndRestartedHubIsLostToldAndLoggedInAgainWithTheNewTokenCarried) {
  LogCapture sessionLog("ServerSession");
  LogCapture proxyLog("SessionProxy");
  auto hub = std::make_unique<TestHub::Hub>(Options());
  TestHub::HubClient client(hub->CaPem(), kKelsum, hub->Port());
  ActorSystem& system = client.System();

  auto count = std::make_shared<std::atomic<int>>(0);
  auto answer = NumberedSessions(count);
  auto logins = logins_;
  ActorRef sessionService =
      Create(system, "SessionService", [=] { return new session_test::AnsweringService(answer, logins); });
  ActorRef sessionProxy = Create(system, "SessionProxy", [=] { return CreateSessionProxy(sessionService); });
  TcpTransport* transport = &client.Transport();
  std::shared_ptr<TestClock> clock = clock_;
  ActorRef session = Create(system, "ServerSession", [=] {
    return new ServerSessionActor(transport, kKelsum, ActorRefWeak(), sessionProxy, nullptr,
                                  [clock] { return clock->micros.load(); });
  });
  ActorRef recorder = Create(system, "Recorder", [this] { return new HeartbeatRecorder(heard_); });
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);

  // A service proxy given the session as heartbeat and token source.
  ActorRef served = Create(system, "Served", [this] { return new service_test::RawService(served_); });
  ActorRef proxy = Create(system, "TimeSyncProxy", [=] { return CreateTimeSyncProxy(served, session, session, 1); });

  ASSERT_TRUE(heard_->WaitFor(1));
  EXPECT_TRUE(heard_->At(0)) << "the first success is published";
  EXPECT_TRUE(CallExternal(0, session, &HeartbeatAux::IsConnected));
  EXPECT_EQ(sessionLog.Count("Heartbeat restored."), 0) << "the first success is no restore";
  EXPECT_EQ(sessionLog.Count("Server connection set to: "), 1) << sessionLog.Joined();
  EXPECT_EQ(logins_->Size(), 0u) << "no login before one was asked for";

  EXPECT_TRUE(
      CallExternal(0, session, &ServerSessionLogins::SsoLogin, UserTokens{"sso-id-secret", "sso-access-secret"}));
  EXPECT_EQ(CallExternal(0, session, &ServerSession::GetSessionToken), "session-1");
  EXPECT_EQ(session_test::Text(CallExternal(0, session, &ServerSessionLogins::GetSsoAccessToken)),
            "sso-access-secret");
  const LegacyLoginMsg first = logins_->At(0).GetExtension(session_request).legacy_login();
  EXPECT_EQ(first.id_token(), "sso-id-secret");
  EXPECT_EQ(first.access_token(), "sso-access-secret");
  CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
  ASSERT_TRUE(served_->WaitFor(1));
  EXPECT_EQ(served_->At(0).token, "session-1");

  hub.reset();
  ASSERT_TRUE(heard_->WaitFor(2));
  EXPECT_FALSE(heard_->At(1));
  EXPECT_EQ(sessionLog.Count("Heartbeat lost."), 1) << sessionLog.Joined();
  // The session tells the proxy after the recorder, so a call may still be
  // served before the proxy has heard: it must refuse once it has.
  const auto refusedBy = std::chrono::steady_clock::now() + test_support::kDeadline;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < refusedBy) {
    try {
      CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
    } catch (const TransportException&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the proxy heard the loss";
  const size_t servedBeforeReturn = served_->Size();

  // Back after more than the renewal interval: a re-login comes first.
  clock_->micros += (ServerSessionActor::kRenewalIntervalSeconds + 1) * 1000000;
  hub = std::make_unique<TestHub::Hub>(Options());
  client.SetHubPort(hub->Port());
  ASSERT_TRUE(heard_->WaitFor(3));
  EXPECT_TRUE(heard_->At(2));
  ASSERT_EQ(logins_->Size(), 2u);
  EXPECT_EQ(logins_->At(1).GetExtension(session_request).legacy_login().id_token(), "sso-id-secret");
  EXPECT_EQ(sessionLog.Count("Heartbeat restored."), 1) << sessionLog.Joined();
  EXPECT_EQ(CallExternal(0, session, &ServerSession::GetSessionToken), "session-2");
  // As with the loss, the proxy hears of the restore after the recorder: a
  // call may still go with the old token before it has, none once it has.
  const auto carriedBy = std::chrono::steady_clock::now() + test_support::kDeadline;
  size_t seen = servedBeforeReturn;
  do {
    CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
    ASSERT_TRUE(served_->WaitFor(++seen));
  } while (served_->At(seen - 1).token != "session-2" && std::chrono::steady_clock::now() < carriedBy);
  EXPECT_EQ(served_->At(seen - 1).token, "session-2") << "the proxy carries the new token";
  CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);
  ASSERT_TRUE(served_->WaitFor(seen + 1));
  EXPECT_EQ(served_->At(seen).token, "session-2") << "and keeps carrying it";
  EXPECT_EQ(heard_->Size(), 3u) << "one notification per change, one entry per observer";

  for (const LogCapture* log : {&sessionLog, &proxyLog}) {
    for (const char* secret : {"secret", "session-1", "session-2"}) {
      EXPECT_EQ(log->Count(secret), 0) << secret << " in " << log->Joined();
    }
  }
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
}

TEST_F(ServerSessionActorTest, StopHeartbeatPublishesTheLossOnceAndFreezesTheState) {
  LogCapture sessionLog("ServerSession");
  auto hub = std::make_unique<TestHub::Hub>(Options());
  TestHub::HubClient client(hub->CaPem(), kKelsum, hub->Port());
  ActorSystem& system = client.System();
  TcpTransport* transport = &client.Transport();
  ActorRef session = Create(system, "ServerSession", [=] {
    return CreateServerSessionActor(transport, kKelsum, ActorRefWeak(), nullptr, nullptr);
  });
  ActorRef recorder = Create(system, "Recorder", [this] { return new HeartbeatRecorder(heard_); });
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  ASSERT_TRUE(heard_->WaitFor(1));
  EXPECT_TRUE(heard_->At(0));

  CallExternal(0, session, &HeartbeatAux::StopHeartbeat);
  ASSERT_TRUE(heard_->WaitFor(2));
  EXPECT_FALSE(heard_->At(1));
  EXPECT_FALSE(CallExternal(0, session, &HeartbeatAux::IsConnected));
  EXPECT_EQ(sessionLog.Count(5, "Heartbeat stopped explicitly."), 1) << sessionLog.Joined();
  EXPECT_EQ(sessionLog.Count("Heartbeat lost."), 1) << sessionLog.Joined();
  // A second stop, and the checks that go on with the hub up, change nothing.
  CallExternal(0, session, &HeartbeatAux::StopHeartbeat);
  EXPECT_FALSE(CallExternal(0, session, &HeartbeatAux::IsConnected));
  EXPECT_EQ(sessionLog.Count("Heartbeat lost."), 1);
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
  EXPECT_EQ(heard_->Size(), 2u);
}

TEST_F(ServerSessionActorTest, WithoutATransportTheSessionIsConnectedAndPublishesNothing) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  ActorRef session = Create(system, "ServerSession", [] {
    return CreateServerSessionActor(nullptr, kKelsum, ActorRefWeak(), nullptr, nullptr);
  });
  ActorRef recorder = Create(system, "Recorder", [this] { return new HeartbeatRecorder(heard_); });
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  EXPECT_TRUE(CallExternal(0, session, &HeartbeatAux::IsConnected));
  EXPECT_EQ(CallExternal(0, session, &ServerSession::GetSessionToken), "");
  EXPECT_THROW(CallExternal(0, session, &ServerSessionLogins::SsoLogin, UserTokens{"a", "b"}),
               InvalidArgumentException)
      << "no session proxy to log in through";
  CallExternal(0, session, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
  EXPECT_EQ(heard_->Size(), 0u);
}

TEST_F(ServerSessionActorTest, ADefaultChallengeEndsThePasswordLoginWithoutProofSessionOrTimer) {
  LogCapture sessionLog("ServerSession");
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  auto requests = logins_;
  ActorRef authService = Create(system, "AuthService", [=] {
    return new session_test::AnsweringService(
        [](const RequestMessage&, ResponseMessage& response) {
          auto* challenge = response.Envelope().MutableExtension(auth_response)->mutable_auth_challenge();
          challenge->set_mechanism("DEFAULT");
          challenge->add_scram()->set_salt("ignored");
          challenge->mutable_scram(0)->set_iterations(15000);
        },
        requests);
  });
  ActorRef authProxy = Create(system, "AuthProxy", [=] { return CreateAuthProxy(authService); });
  ActorRef session = Create(system, "ServerSession", [=] {
    return CreateServerSessionActor(nullptr, kKelsum, ActorRefWeak(), nullptr, authProxy);
  });
  EXPECT_EQ(
      CallExternal(0, session, &ServerSessionLogins::PasswordLogin, HubCredentials{"alice", SecureString("pw")}),
      "DEFAULT");
  ASSERT_EQ(logins_->Size(), 1u) << "only the INIT";
  EXPECT_EQ(logins_->At(0).GetExtension(auth_request).type(), AuthRequestMsg::INIT);
  EXPECT_EQ(CallExternal(0, session, &ServerSession::GetSessionToken), "");
  EXPECT_EQ(sessionLog.Count("Scheduling next token refresh"), 0) << sessionLog.Joined();
}

}  // namespace
