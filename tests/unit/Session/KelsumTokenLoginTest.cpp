// Kelsum-token logins of the server session against the hub for tests over
// TLS on 127.0.0.1, through the real session proxy, with the kelsum tokens
// of the web service for tests handed out by the identity service's
// stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "HubClient.h"
#include "KelsumLoginStandIn.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Platform/Termination.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "ServiceTestSupport.h"
#include "Session/AuthProxy.h"
#include "Session/JsonWebToken.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "SessionRequest.pb.h"
#include "SessionServiceFixture.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;
using session_test::HeartbeatRecorder;
using session_test::Relay;
using session_test::Text;
using test_support::KelsumLoginDesk;
using test_support::KelsumLoginStandIn;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kOtherKelsum[] = "ffeeddcc-bbaa-9988-7766-554433221100";
constexpr char kPrincipal[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr char kCheckTimePoint[] = "ServerSessionActor.TokenRenewCheckTime";
constexpr char kPassword[] = "correct horse battery staple";

Auth::CryptoCredentials Credentials() {
  Auth::CryptoCredentials credentials;
  credentials.privateKey = "-----BEGIN PRIVATE KEY-----\nprivate-key-secret\n-----END PRIVATE KEY-----\n";
  credentials.kelsumKey = "kelsum-key-secret";
  credentials.token = "workspace-access-token-secret";
  credentials.kelsumId = kKelsum;
  credentials.webServiceUrl = "https://web.test";
  return credentials;
}

// Turns the token check time down to 1 s while it lives, so that the
// session's own timer drives the checks the tests wait for.
class ShortCheckTime {
 public:
  ShortCheckTime() : saved_(DevSupportInternal::g_debug_points_enabled.load()) {
    DevSupportInternal::g_debug_points_enabled.store(true);
    DebugPointManager::Instance().GetControl()->SetCondition(kCheckTimePoint, std::nullopt);
  }
  ~ShortCheckTime() {
    DebugPointManager::Instance().GetControl()->ResetCondition(kCheckTimePoint);
    DevSupportInternal::g_debug_points_enabled.store(saved_);
  }

 private:
  bool saved_;
};

class KelsumTokenLoginTest : public ::testing::Test {
 protected:
  KelsumTokenLoginTest()
      : hub_(std::make_unique<TestHub::Hub>(Options())),
        client_(std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port())) {}

  ~KelsumTokenLoginTest() override {
    for (const ActorRef& actor : {timeProxy_, session_}) {
      if (actor) {
        client_->System().StopActor(actor, 30s);
      }
    }
  }

  TestHub::HubOptions Options() const {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum, kOtherKelsum};
    options.tokenTime = clock_;
    options.users = {TestHub::HubUser{"alice", SecureString(kPassword)}};
    return options;
  }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return client_->System().CreateActorOf(client_->System().GetDispatcher(), name, std::move(builder));
  }

  // A session with the stand-in as its login control (none when
  // `withLoginControl` is false); a name of its own for every session.
  ActorRef StartSession(bool withLoginControl = true) {
    const std::string suffix = std::to_string(++sessions_);
    if (!sessionProxy_) {
      auto seen = seen_;
      ActorRef sessionService = client_->Service("SessionService");
      ActorRef relay = Create("SessionRelay", [=] { return new Relay(sessionService, seen); });
      sessionProxy_ = Create("SessionProxy", [=] { return CreateSessionProxy(relay); });
      auto desk = desk_;
      loginControl_ = Create("IdServiceStandIn", [desk] { return new KelsumLoginStandIn(desk); });
      ActorRef authService = client_->Service("AuthService");
      authProxy_ = Create("AuthProxy", [authService] { return CreateAuthProxy(authService); });
    }
    ActorRef sessionProxy = sessionProxy_;
    ActorRef authProxy = authProxy_;
    ActorRef loginControl = withLoginControl ? loginControl_ : ActorRef();
    TcpTransport* transport = &client_->Transport();
    auto clock = clock_;
    session_ = Create("ServerSession" + suffix, [=] {
      return new ServerSessionActor(
          transport, kKelsum, ActorRefWeak(), sessionProxy, authProxy, loginControl, [clock] {
            return std::chrono::duration_cast<std::chrono::microseconds>(clock->SteadyNow().time_since_epoch())
                .count();
          });
    });
    return session_;
  }

  void Login() { CallExternal(0, session_, &ServerSessionLogins::WebServiceLogin, Credentials()); }

  // A proxy of the hub's time service that carries the session's token.
  ActorRef TimeProxy() {
    ActorRef service = client_->Service("TimeSyncService");
    auto timeRequests = timeRequests_;
    ActorRef relay = Create("TimeRelay", [=] { return new Relay(service, timeRequests); });
    ActorRef session = session_;
    timeProxy_ = Create("TimeSyncProxy", [=] { return CreateTimeSyncProxy(relay, session, session, 1); });
    return timeProxy_;
  }

  // The kelsum tokens of the session requests that reached the hub.
  std::vector<std::string> LoginTokensSeen() {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < seen_->Size(); ++i) {
      const ServiceBaseProto::RequestMsg request = seen_->At(i);
      const SessionRequestMsg& body = request.GetExtension(session_request);
      EXPECT_EQ(body.type(), LOGIN);
      tokens.push_back(body.login().kelsum_token());
    }
    return tokens;
  }

  std::string SessionToken() { return CallExternal(0, session_, &ServerSession::GetSessionToken); }

  // Every secret of the runs: the credentials, each kelsum token handed
  // out and each session token.
  std::vector<std::string> Secrets(const std::vector<std::string>& sessions) {
    const Auth::CryptoCredentials credentials = Credentials();
    std::vector<std::string> secrets{"private-key-secret", Text(credentials.kelsumKey), Text(credentials.token)};
    for (size_t i = 0; i < desk_->asks.Size(); ++i) {
      secrets.push_back(desk_->asks.At(i));
    }
    secrets.insert(secrets.end(), sessions.begin(), sessions.end());
    return secrets;
  }

  static void ExpectNoSecretIn(const LogCapture& log, const std::vector<std::string>& secrets) {
    for (const auto& [priority, line] : log.Lines()) {
      for (const std::string& secret : secrets) {
        if (!secret.empty()) {
          EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
        }
      }
    }
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::shared_ptr<KelsumLoginDesk> desk_ = std::make_shared<KelsumLoginDesk>(clock_, kPrincipal);
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> timeRequests_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  int sessions_ = 0;
  ActorRef sessionProxy_;
  ActorRef authProxy_;
  ActorRef loginControl_;
  ActorRef session_;
  ActorRef timeProxy_;
};

TEST_F(KelsumTokenLoginTest, AWebServiceLoginOpensASessionWithTheKelsumTokenAndLogsNoSecret) {
  LogCapture root("");
  LogCapture sessionLog("ServerSession1");
  LogCapture proxyLog("SessionProxy");
  StartSession();
  ActorRef proxy = TimeProxy();
  Login();

  ASSERT_TRUE(desk_->logins.WaitFor(1));
  const Auth::CryptoCredentials handed = desk_->logins.At(0);
  EXPECT_EQ(Text(handed.token), Text(Credentials().token)) << "the credentials reach the identity service unchanged";
  EXPECT_EQ(Text(handed.privateKey), Text(Credentials().privateKey));
  EXPECT_EQ(handed.kelsumId, kKelsum);
  EXPECT_EQ(handed.webServiceUrl, "https://web.test");
  ASSERT_TRUE(desk_->asks.WaitFor(1));
  EXPECT_EQ(LoginTokensSeen(), std::vector<std::string>{desk_->asks.At(0)});

  const std::string session = SessionToken();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(JsonWebToken::Parse(session).Subject(), kPrincipal) << "the hub's session of the token's principal";
  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0) << "the hub's services accept it";
  ASSERT_TRUE(timeRequests_->WaitFor(1));
  EXPECT_EQ(timeRequests_->At(0).session_token(), session) << "the proxy was told the session";
  EXPECT_EQ(sessionLog.Count("Scheduling next token refresh after 10 seconds."), 1) << sessionLog.Joined();

  const UserTokens tokens = CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens);
  EXPECT_TRUE(tokens.idToken.empty());
  EXPECT_EQ(Text(tokens.accessToken), Text(desk_->Current()));

  EXPECT_FALSE(root.Lines().empty());
  for (const LogCapture* log : {&root, &sessionLog, &proxyLog}) {
    ExpectNoSecretIn(*log, Secrets({session}));
  }
}

TEST_F(KelsumTokenLoginTest, AFailedWebServiceLoginIsUnauthorizedAndNothingReachesTheHub) {
  LogCapture sessionLog("");
  desk_->SetRefusing(true);
  StartSession();
  EXPECT_EQ(MessageOf<UnauthorizedException>([&] { Login(); }), "Unauthorized!");
  ASSERT_TRUE(desk_->logins.WaitFor(1));
  EXPECT_EQ(desk_->asks.Size(), 0u);
  EXPECT_EQ(SessionToken(), "");

  // Without a login control the same, and the accessor says why.
  StartSession(false);
  EXPECT_EQ(MessageOf<UnauthorizedException>([&] { Login(); }), "Unauthorized!");
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>(
                [&] { CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens); }),
            "No login control!");

  // The identity service's failure reaches the accessor's caller as it is.
  StartSession();
  EXPECT_EQ(WrappedMessageOf<InvalidSessionException>(
                [&] { CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens); }),
            "No active session");
  EXPECT_EQ(seen_->Size(), 0u);
  ExpectNoSecretIn(sessionLog, Secrets({}));
}

TEST_F(KelsumTokenLoginTest, ChecksAskTheHubOnlyForAChangedTokenAndTheProxiesCarryTheNewSession) {
  const ShortCheckTime shortCheckTime;
  LogCapture root("");
  LogCapture sessionLog("ServerSession1");
  StartSession();
  ActorRef proxy = TimeProxy();
  Login();
  const std::string firstSession = SessionToken();
  ASSERT_FALSE(firstSession.empty());
  EXPECT_EQ(sessionLog.Count("Scheduling next token refresh after 1 seconds."), 1) << sessionLog.Joined();

  // Two checks of an unchanged token ask the hub nothing.
  ASSERT_TRUE(desk_->asks.WaitFor(3));
  EXPECT_EQ(seen_->Size(), 1u);
  EXPECT_EQ(SessionToken(), firstSession);

  const SecureString renewed = desk_->Renew();
  ASSERT_TRUE(seen_->WaitFor(2));
  EXPECT_EQ(LoginTokensSeen().back(), Text(renewed));
  // The check that sent it ends before the next one asks.
  ASSERT_TRUE(desk_->asks.WaitFor(desk_->asks.Size() + 1));
  const std::string renewedSession = SessionToken();
  EXPECT_NE(renewedSession, firstSession);
  EXPECT_EQ(JsonWebToken::Parse(renewedSession).Subject(), kPrincipal);
  EXPECT_EQ(seen_->Size(), 2u) << "one login for the changed token";

  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  ASSERT_TRUE(timeRequests_->WaitFor(1));
  EXPECT_EQ(timeRequests_->At(timeRequests_->Size() - 1).session_token(), renewedSession)
      << "the proxy carries the new session";
  EXPECT_EQ(Text(CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens).accessToken),
            Text(renewed));
  ExpectNoSecretIn(root, Secrets({firstSession, renewedSession}));
}

TEST_F(KelsumTokenLoginTest, AHubThatComesBackIsLoggedInWithTheTokenRenewedMeanwhile) {
  StartSession();
  auto heard = std::make_shared<Inbox<bool>>();
  ActorRef recorder = Create("Recorder", [heard] { return new HeartbeatRecorder(heard); });
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  ActorRef proxy = TimeProxy();
  Login();
  const std::string firstSession = SessionToken();
  ASSERT_TRUE(heard->WaitFor(1));
  EXPECT_TRUE(heard->At(0));

  hub_.reset();
  ASSERT_TRUE(heard->WaitFor(2));
  EXPECT_FALSE(heard->At(1)) << "the heartbeat is lost";
  const SecureString renewed = desk_->Renew();
  hub_ = std::make_unique<TestHub::Hub>(Options());
  client_->SetHubPort(hub_->Port());
  ASSERT_TRUE(heard->WaitFor(3));
  EXPECT_TRUE(heard->At(2));
  EXPECT_EQ(LoginTokensSeen().back(), Text(renewed)) << "logged in with the new token before the heartbeat returned";
  const std::string renewedSession = SessionToken();
  EXPECT_NE(renewedSession, firstSession);
  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  EXPECT_EQ(timeRequests_->At(timeRequests_->Size() - 1).session_token(), renewedSession);
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
}

TEST_F(KelsumTokenLoginTest, AskingForTheKelsumTokensShortensTheRenewalIntervalForWhoeverAsks) {
  StartSession();
  auto heard = std::make_shared<Inbox<bool>>();
  ActorRef recorder = Create("Recorder", [heard] { return new HeartbeatRecorder(heard); });
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  ASSERT_EQ(CallExternal(0, session_, &ServerSessionLogins::PasswordLogin,
                         HubCredentials{"alice", SecureString(kPassword), std::nullopt}),
            "SCRAM");
  const std::string firstHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  ASSERT_TRUE(heard->WaitFor(1));

  // Another component reads the kelsum tokens: the renewal interval becomes
  // the token check time, so a connection that comes back 11 s after the
  // login is logged in again (after the 600 s of a password login it would
  // not be).
  CallExternal(0, loginControl_, &Auth::KelsumLoginControl::LoginWithCredentials, Credentials());
  EXPECT_EQ(Text(CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens).accessToken),
            Text(desk_->Current()));
  hub_.reset();
  ASSERT_TRUE(heard->WaitFor(2));
  clock_->Advance(11s);
  hub_ = std::make_unique<TestHub::Hub>(Options());
  client_->SetHubPort(hub_->Port());
  ASSERT_TRUE(heard->WaitFor(3));
  EXPECT_TRUE(heard->At(2));
  EXPECT_NE(CallExternal(0, session_, &ServerSessionLogins::GetHubToken), firstHubToken)
      << "the hub tokens were renewed on the way back";
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
}

// The child: first logins with tokens the hub refuses, each by a session of
// its own. Reports 1 + the case's index for each refusal with the hub's
// text, 100 once all were refused, 101 when the last session came through a
// stop of the hub without a login, 102 when no termination was requested
// and 103 when each refusal was logged as an error and none as fatal; then
// ends normally.
TEST_F(KelsumTokenLoginTest, DISABLED_CrashChildIsRefusedItsFirstLogin) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the termination tests";
  }
  LogCapture root("");
  std::string forged = Text(desk_->Mint(kKelsum));
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  const SecureString expiring = desk_->Mint(kKelsum);
  const SecureString foreign = desk_->Mint(kOtherKelsum);
  clock_->Advance(2h);
  const SecureString cases[] = {expiring, SecureString(forged), foreign};
  for (size_t i = 0; i < std::size(cases); ++i) {
    StartSession();
    desk_->HandOut(cases[i]);
    try {
      Login();
    } catch (const UnauthorizedException& e) {
      if (std::string(GetOriginalExceptionMessage(e)) == "Unauthorized!" && desk_->asks.Size() == i + 1) {
        test_support::ReportCrashChildProgress(static_cast<uint32_t>(1 + i));
      }
    }
  }
  test_support::ReportCrashChildProgress(100);

  // The hub stops and comes back: the refused session tries no login of its
  // own.
  auto heard = std::make_shared<Inbox<bool>>();
  ActorRef recorder = Create("Recorder", [heard] { return new HeartbeatRecorder(heard); });
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  const size_t loginsSent = seen_->Size();
  if (heard->WaitFor(1) && heard->At(0)) {
    hub_.reset();
    if (heard->WaitFor(2) && !heard->At(1)) {
      hub_ = std::make_unique<TestHub::Hub>(Options());
      client_->SetHubPort(hub_->Port());
      if (heard->WaitFor(3) && heard->At(2) && seen_->Size() == loginsSent) {
        test_support::ReportCrashChildProgress(101);
      }
    }
  }
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);

  if (GetTerminationReason().empty()) {
    test_support::ReportCrashChildProgress(102);
  }
  if (root.Count("Unauthorized login. Unauthorized!") == 3 && root.Count("Unauthorized automatic login.") == 0) {
    test_support::ReportCrashChildProgress(103);
  }
}

TEST(KelsumTokenLoginTerminationTest, ARefusedFirstLoginIsReturnedToItsCallerAndTheProcessGoesOn) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("KelsumTokenLoginTest.DISABLED_CrashChildIsRefusedItsFirstLogin", {});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 2, 3, 100, 101, 102, 103}));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
}

// The child: a session whose kelsum token the hub refuses at a later check.
// Reports 1 once logged in; the refusal then ends it by SIGTERM.
TEST_F(KelsumTokenLoginTest, DISABLED_CrashChildIsRefusedALaterCheck) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the termination tests";
  }
  const ShortCheckTime shortCheckTime;
  StartSession();
  Login();
  if (!SessionToken().empty()) {
    test_support::ReportCrashChildProgress(1);
  }
  std::string forged = Text(desk_->Current());
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  desk_->HandOut(SecureString(forged));
  for (;;) {
    pause();
  }
}

TEST(KelsumTokenLoginTerminationTest, ARefusedLaterCheckEndsTheProcess) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("KelsumTokenLoginTest.DISABLED_CrashChildIsRefusedALaterCheck", {});
  EXPECT_EQ(run.reported, std::vector<uint32_t>{1});
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
}

}  // namespace
