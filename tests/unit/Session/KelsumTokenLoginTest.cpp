// Kelsum-token logins of the server session against the hub for tests over
// TLS on 127.0.0.1, through the real session proxy, with the kelsum tokens
// the identity service takes from the web service for tests (HTTPS, test
// CA) and renews by the web service's clock.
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
#include <boost/uuid/uuid_io.hpp>

#include "CrashChild.h"
#include "Crypto/RSACryptoHelper.h"
#include "ScopedDebugPoints.h"
#include "HubClient.h"
#include "IdentityLoginChain.h"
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
#include "TestWebService.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;
using session_test::HeartbeatRecorder;
using session_test::Relay;
using session_test::Text;
using test_support::IdentityLoginChain;

constexpr char kOther[] = "Other";
constexpr char kCheckTimePoint[] = "ServerSessionActor.TokenRenewCheckTime";
constexpr char kPassword[] = "correct horse battery staple";
constexpr char kScheduled[] = "Scheduling next token refresh after 1 seconds.";
// Within the identity service's renewal margin of a token's hour.
constexpr auto kNearExpiry = std::chrono::seconds(3600 - 300);

// `token` with its signature altered.
std::string Forged(std::string token) {
  token[token.size() - 2] = token[token.size() - 2] == 'A' ? 'B' : 'A';
  return token;
}

class KelsumTokenLoginTest : public ::testing::Test {
 protected:
  KelsumTokenLoginTest()
      : hub_(std::make_unique<TestHub::Hub>(Options())),
        client_(std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port())) {
    chain_.Start(client_->System());
  }

  // The identity service's users stop before it.
  ~KelsumTokenLoginTest() override {
    if (timeProxy_) {
      client_->System().StopActor(timeProxy_, test_support::kDeadline);
    }
    for (const ActorRef& session : sessions_) {
      client_->System().StopActor(session, test_support::kDeadline);
    }
    chain_.Stop();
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

  // A session with the identity service as its login control (none when
  // `withLoginControl` is false); a name of its own for every session.
  ActorRef StartSession(bool withLoginControl = true) {
    const std::string suffix = std::to_string(sessions_.size() + 1);
    if (!sessionProxy_) {
      auto seen = seen_;
      ActorRef sessionService = client_->Service("SessionService");
      ActorRef relay = Create("SessionRelay", [=] { return new Relay(sessionService, seen); });
      sessionProxy_ = Create("SessionProxy", [=] { return CreateSessionProxy(relay); });
      ActorRef authService = client_->Service("AuthService");
      authProxy_ = Create("AuthProxy", [authService] { return CreateAuthProxy(authService); });
    }
    ActorRef sessionProxy = sessionProxy_;
    ActorRef authProxy = authProxy_;
    ActorRef loginControl = withLoginControl ? chain_.IdService() : ActorRef();
    TcpTransport* transport = &client_->Transport();
    auto clock = clock_;
    const std::string kelsum = kKelsum;
    session_ = Create("ServerSession" + suffix, [=] {
      return new ServerSessionActor(
          transport, kelsum, ActorRefWeak(), sessionProxy, authProxy, loginControl, [clock] {
            return std::chrono::duration_cast<std::chrono::microseconds>(clock->SteadyNow().time_since_epoch())
                .count();
          });
    });
    sessions_.push_back(session_);
    return session_;
  }

  // The link's credentials, fetched from the web service once.
  const Auth::CryptoCredentials& Credentials() {
    if (!credentials_) {
      credentials_ = chain_.Credentials();
    }
    return *credentials_;
  }

  void Login() { Login(Credentials()); }
  void Login(const Auth::CryptoCredentials& credentials) {
    CallExternal(0, session_, &ServerSessionLogins::WebServiceLogin, credentials);
  }

  // The identity service's next kelsum login (and the principal look-up
  // that completes it) hands out `token`, whatever it is: the web service
  // never issues such tokens, but the hub must refuse them.
  void HandOutAtNextLogin(const std::string& token) {
    service_.AnswerNext(TestWeb::Route::kKelsumLogin, 200, IdentityLoginChain::TokensAnswer(token));
    service_.AnswerNext(TestWeb::Route::kCurrentPrincipal, 200,
                        "{\"principalId\":\"" + kPrincipal + "\",\"groupCryptos\":[],\"isAdmin\":false}");
  }

  // A token the web service would issue now for the member in `kelsumId`,
  // signed with its key but never handed out by it.
  std::string Mint(const std::string& kelsumId) const {
    return Text(test_support::MintKelsumToken(test_support::KelsumTokenClaimsAt(
        *clock_, 1h, service_.ServiceUrl(), kPrincipal, kelsumId, chain_.WorkspaceId())));
  }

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

  // Every secret of the runs: the credentials, the refresh tokens, each
  // kelsum token that reached the hub and each session token.
  std::vector<std::string> Secrets(std::vector<std::string> sessions) {
    for (const std::string& token : LoginTokensSeen()) {
      sessions.push_back(token);
    }
    return chain_.Secrets(Credentials(), std::move(sessions));
  }

  static void ExpectNoSecretIn(const LogCapture& log, const std::vector<std::string>& secrets) {
    IdentityLoginChain::ExpectNoSecretIn(log, secrets);
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  IdentityLoginChain chain_{service_, clock_, {"Projects", kOther}};
  const std::string kKelsum = chain_.KelsumId();
  const std::string kOtherKelsum = chain_.KelsumId(kOther);
  const std::string kPrincipal = chain_.Member().principalId;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> timeRequests_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::optional<Auth::CryptoCredentials> credentials_;
  std::vector<ActorRef> sessions_;
  ActorRef sessionProxy_;
  ActorRef authProxy_;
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

  // The credentials reach the identity service unchanged: it logs in to
  // the kelsum they name with their workspace token, at the service their
  // token names, as the member their key belongs to.
  std::vector<std::vector<std::string>> kelsumLogins;
  for (const HttpsWebServicePeer::Request& request : service_.Requests()) {
    if (request.uri == "/api/workspaces/" + chain_.WorkspaceId() + "/kelsum-login") {
      kelsumLogins.push_back(request.Values("Authorization"));
      EXPECT_NE(request.body.find(kKelsum), std::string::npos) << request.body;
    }
  }
  EXPECT_EQ(kelsumLogins, (std::vector<std::vector<std::string>>{{"Bearer " + Text(Credentials().token)}}));
  EXPECT_EQ(CallExternal(0, chain_.Fetcher(), &WebServiceFetcherBase::GetServiceUrl), service_.ServiceUrl());
  const Auth::LoginEnvironmentData environment =
      CallExternal(0, chain_.IdService(), &Auth::IdService::GetLoginEnvironment);
  EXPECT_EQ(environment.kelsumId, kKelsum);
  EXPECT_EQ(boost::uuids::to_string(environment.principalId), kPrincipal);
  EXPECT_EQ(
      CallExternal(0, chain_.IdService(), &Auth::IdService::GetUserCrypto)->ExportKeyPair().first,
      CreateRSACryptoHelperFromPrivateKey(Text(Credentials().privateKey), KelsumVersion{7})->ExportKeyPair().first)
      << "the user's key is the credentials' private key";
  const std::string kelsumToken = chain_.KelsumToken();
  ASSERT_TRUE(seen_->WaitFor(1));
  EXPECT_EQ(LoginTokensSeen(), std::vector<std::string>{kelsumToken});
  EXPECT_TRUE(service_.IsValidToken(kelsumToken)) << "issued by the web service";

  const std::string session = SessionToken();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(JsonWebToken::Parse(session).Subject(), kPrincipal) << "the hub's session of the token's principal";
  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0) << "the hub's services accept it";
  ASSERT_TRUE(timeRequests_->WaitFor(1));
  EXPECT_EQ(timeRequests_->At(0).session_token(), session) << "the proxy was told the session";
  EXPECT_EQ(sessionLog.Count("Scheduling next token refresh after 10 seconds."), 1) << sessionLog.Joined();

  const UserTokens tokens = CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens);
  EXPECT_TRUE(tokens.idToken.empty());
  EXPECT_EQ(Text(tokens.accessToken), kelsumToken);

  EXPECT_FALSE(root.Lines().empty());
  for (const LogCapture* log : {&root, &sessionLog, &proxyLog}) {
    ExpectNoSecretIn(*log, Secrets({session}));
  }
}

TEST_F(KelsumTokenLoginTest, AMemberTheHubWasToldOfLogsInAsTheKelsumUserItStandsFor) {
  // The member of the kelsum token stands for a kelsum user of the hub's own.
  hub_->SetMemberLogin(kPrincipal, "alice");
  hub_->SetMemberLogin("a principal nobody logs in as", "bob");
  StartSession();
  Login();
  EXPECT_EQ(JsonWebToken::Parse(SessionToken()).Subject(), "alice");
}

TEST_F(KelsumTokenLoginTest, AFailedWebServiceLoginIsUnauthorizedAndNothingReachesTheHub) {
  LogCapture sessionLog("");
  Credentials();
  service_.FailNext(TestWeb::Route::kKelsumLogin, 401);
  StartSession();
  EXPECT_EQ(MessageOf<UnauthorizedException>([&] { Login(); }), "Unauthorized!");
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumLogin), 1u) << "the identity service tried the login";
  EXPECT_EQ(ThrownBy<InvalidSessionException>([&] { chain_.KelsumToken(); }).message, "No active session")
      << "and has no token to hand out";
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
  const ScopedDebugPoints shortCheckTime({kCheckTimePoint});
  LogCapture root("");
  LogCapture sessionLog("ServerSession1");
  StartSession();
  ActorRef proxy = TimeProxy();
  Login();
  const std::string firstSession = SessionToken();
  ASSERT_FALSE(firstSession.empty());
  EXPECT_EQ(sessionLog.Count(kScheduled), 1) << sessionLog.Joined();

  // Two checks of an unchanged token ask the hub nothing: each check ends
  // by scheduling the next.
  ASSERT_TRUE(sessionLog.WaitForCount(kScheduled, 3, 60s));
  EXPECT_EQ(seen_->Size(), 1u);
  EXPECT_EQ(SessionToken(), firstSession);
  const std::string first = chain_.KelsumToken();

  // Near the token's expiry the identity service renews it at the next
  // check's request.
  clock_->Advance(kNearExpiry);
  ASSERT_TRUE(seen_->WaitFor(2));
  const std::string renewed = chain_.KelsumToken();
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(service_.IsValidToken(renewed));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);
  EXPECT_EQ(LoginTokensSeen().back(), renewed);
  // The check that sent it ends before the next one asks.
  const int scheduled = sessionLog.Count(kScheduled);
  ASSERT_TRUE(sessionLog.WaitForCount(kScheduled, scheduled + 1, 60s));
  const std::string renewedSession = SessionToken();
  EXPECT_NE(renewedSession, firstSession);
  EXPECT_EQ(JsonWebToken::Parse(renewedSession).Subject(), kPrincipal);
  EXPECT_EQ(seen_->Size(), 2u) << "one login for the changed token";

  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  ASSERT_TRUE(timeRequests_->WaitFor(1));
  EXPECT_EQ(timeRequests_->At(timeRequests_->Size() - 1).session_token(), renewedSession)
      << "the proxy carries the new session";
  EXPECT_EQ(Text(CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens).accessToken), renewed);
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
  const std::string first = chain_.KelsumToken();
  clock_->Advance(kNearExpiry);
  hub_ = std::make_unique<TestHub::Hub>(Options());
  client_->SetHubPort(hub_->Port());
  ASSERT_TRUE(heard->WaitFor(3));
  EXPECT_TRUE(heard->At(2));
  const std::string renewed = chain_.KelsumToken();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u) << "renewed by the identity service";
  EXPECT_EQ(LoginTokensSeen().back(), renewed) << "logged in with the new token before the heartbeat returned";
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
                         HubCredentials{"alice", SecureString(kPassword)}),
            "SCRAM");
  const std::string firstHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  ASSERT_TRUE(heard->WaitFor(1));

  // Another component reads the kelsum tokens: the renewal interval becomes
  // the token check time, so a connection that comes back 11 s after the
  // login is logged in again (after the 600 s of a password login it would
  // not be).
  CallExternal(0, chain_.IdService(), &Auth::KelsumLoginControl::LoginWithCredentials, Credentials());
  EXPECT_EQ(Text(CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens).accessToken),
            chain_.KelsumToken());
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
  const std::string forged = Forged(Mint(kKelsum));
  const std::string expiring = Mint(kKelsum);
  clock_->Advance(2h);
  // The expired and the forged token reach the identity service as the web
  // service's answer to its login; the token for another kelsum is the web
  // service's own, for the link of that kelsum.
  const std::optional<std::string> cases[] = {expiring, forged, std::nullopt};
  for (size_t i = 0; i < std::size(cases); ++i) {
    StartSession();
    if (cases[i]) {
      HandOutAtNextLogin(*cases[i]);
    }
    try {
      Login(cases[i] ? Credentials() : chain_.Credentials(kOther));
    } catch (const UnauthorizedException& e) {
      if (std::string(GetOriginalExceptionMessage(e)) == "Unauthorized!" && seen_->Size() == i + 1 &&
          (!cases[i] || LoginTokensSeen().back() == *cases[i])) {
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
  const ScopedDebugPoints shortCheckTime({kCheckTimePoint});
  StartSession();
  Login();
  if (!SessionToken().empty()) {
    test_support::ReportCrashChildProgress(1);
  }
  // The identity service's renewal near the token's expiry brings a forged
  // token, which the session's next check takes to the hub.
  service_.AnswerNext(TestWeb::Route::kKelsumRefresh, 200, IdentityLoginChain::TokensAnswer(Forged(Mint(kKelsum))));
  clock_->Advance(kNearExpiry);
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
