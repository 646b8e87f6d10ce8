// Password logins of the server session against the hub for tests over TLS
// on 127.0.0.1, through the real authentication and session proxies.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "AuthMessage.pb.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACryptoHelper.h"
#include "HubClient.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "ServiceTestSupport.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Session/AuthProxy.h"
#include "Session/JsonWebToken.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "SessionRequest.pb.h"
#include "SessionServiceFixture.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "CrashChild.h"
#include "TestDeadline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;
using session_test::HeartbeatRecorder;
using session_test::Relay;
using session_test::Text;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kPassword[] = "correct horse battery staple";

class PasswordLoginTest : public ::testing::Test {
 protected:
  PasswordLoginTest()
      : hub_(std::make_unique<TestHub::Hub>(Options())),
        client_(std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port())) {}

  ~PasswordLoginTest() override {
    for (const ActorRef& actor : {timeProxy_, session_}) {
      if (actor) {
        client_->System().StopActor(actor, test_support::kDeadline);
      }
    }
  }

  TestHub::HubOptions Options() const {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.users = {TestHub::HubUser{"alice", SecureString(kPassword)},
                     TestHub::HubUser{"rita", SecureString(kPassword), true, false},
                     TestHub::HubUser{"ravi", SecureString(kPassword), true, true}};
    return options;
  }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return client_->System().CreateActorOf(client_->System().GetDispatcher(), name, std::move(builder));
  }

  void StartSession() {
    auto seen = seen_;
    ActorRef authService = client_->Service("AuthService");
    ActorRef sessionService = client_->Service("SessionService");
    ActorRef authRelay = Create("AuthRelay", [=] { return new Relay(authService, seen); });
    ActorRef sessionRelay = Create("SessionRelay", [=] { return new Relay(sessionService, seen); });
    ActorRef authProxy = Create("AuthProxy", [=] { return CreateAuthProxy(authRelay); });
    ActorRef sessionProxy = Create("SessionProxy", [=] { return CreateSessionProxy(sessionRelay); });
    authProxy_ = authProxy;
    sessionProxy_ = sessionProxy;
    TcpTransport* transport = &client_->Transport();
    auto clock = clock_;
    session_ = Create("ServerSession", [=] {
      return new ServerSessionActor(transport, kKelsum, ActorRefWeak(), sessionProxy, authProxy,
                                    [clock] { return clock->load(); });
    });
  }

  std::string Login(const char* password, const std::string& user = "alice") {
    return CallExternal(0, session_, &ServerSessionLogins::PasswordLogin,
                        HubCredentials{user, SecureString(password)});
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

  // Every secret that travelled: the password, each token and each proof,
  // as bytes and in Base64.
  std::vector<std::string> Secrets() {
    std::vector<std::string> secrets{kPassword};
    for (size_t i = 0; i < seen_->Size(); ++i) {
      const ServiceBaseProto::RequestMsg request = seen_->At(i);
      const AuthRequestMsg& auth = request.GetExtension(auth_request);
      for (const std::string& proof : auth.auth_proof().scram_proofs()) {
        secrets.push_back(proof);
        secrets.push_back(Base64EncodeSingleLine(MemRange(proof.data(), proof.size())));
      }
      if (auth.has_renew_tokens()) {
        secrets.push_back(auth.renew_tokens().refresh_token());
      }
      const SessionRequestMsg& session = request.GetExtension(session_request);
      if (session.has_legacy_login()) {
        secrets.push_back(session.legacy_login().id_token());
      }
    }
    secrets.push_back(CallExternal(0, session_, &ServerSession::GetSessionToken));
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
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> timeRequests_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000000);
  ActorRef session_;
  ActorRef timeProxy_;
  ActorRef authProxy_;
  ActorRef sessionProxy_;
};

TEST_F(PasswordLoginTest, TheRightPasswordOpensASessionThatTheHubsServicesAccept) {
  LogCapture root("");
  LogCapture sessionLog("ServerSession");
  LogCapture authLog("AuthProxy");
  LogCapture sessionProxyLog("SessionProxy");
  StartSession();
  EXPECT_EQ(Login(kPassword), "SCRAM");
  const std::string hubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  EXPECT_EQ(JsonWebToken::Parse(hubToken).Subject(), "alice");
  const std::string sessionToken = CallExternal(0, session_, &ServerSession::GetSessionToken);
  EXPECT_FALSE(sessionToken.empty());
  // The hub token went to the session service exactly as the hub sent it.
  ASSERT_TRUE(seen_->WaitFor(3));
  EXPECT_EQ(seen_->At(2).GetExtension(session_request).legacy_login().id_token(), hubToken);
  EXPECT_EQ(sessionLog.Count(5, "Completed SCRAM login."), 1) << sessionLog.Joined();
  EXPECT_EQ(sessionLog.Count("Scheduling next token refresh after 600 seconds."), 1) << sessionLog.Joined();

  EXPECT_GT(CallExternal(0, TimeProxy(), &TimeSyncBase::GetHubTimeInfo).hubTime, 0)
      << "the hub's services accept the session token";
  const std::vector<std::string> secrets = Secrets();
  EXPECT_GE(secrets.size(), 4u) << "the password, a proof, the hub token and the session token";
  EXPECT_FALSE(root.Lines().empty());
  for (const LogCapture* log : {&root, &sessionLog, &authLog, &sessionProxyLog}) {
    ExpectNoSecretIn(*log, secrets);
  }
}

TEST_F(PasswordLoginTest, AWrongPasswordIsRefusedAndOpensNoSession) {
  LogCapture sessionLog("ServerSession");
  LogCapture authLog("AuthProxy");
  StartSession();
  EXPECT_THROW(Login("wrong password"), UnauthorizedException);
  EXPECT_EQ(CallExternal(0, session_, &ServerSession::GetSessionToken), "");
  EXPECT_EQ(CallExternal(0, session_, &ServerSessionLogins::GetHubToken), "");
  EXPECT_THROW(Login(""), UnauthorizedException);
  std::vector<std::string> secrets = Secrets();
  secrets.push_back("wrong password");
  for (const LogCapture* log : {&sessionLog, &authLog}) {
    ExpectNoSecretIn(*log, secrets);
  }
}

// A user kept with a key pair and no SCRAM record: the hub's challenge hands
// out the protected key, the client signs the hub's nonce with it, and the
// hub checks that signature with the record's public key.
TEST_F(PasswordLoginTest, AKeyPairUserLogsInWithTheSignatureOfTheHubsNonce) {
  StartSession();
  for (const auto& [user, method] :
       {std::pair<std::string, std::string>{"rita", "RAVI_UPGRADE"}, {"ravi", "RAVI_ALWAYS"}}) {
    SCOPED_TRACE(user);
    const size_t before = seen_->Size();
    EXPECT_EQ(Login(kPassword, user), method);
    EXPECT_EQ(JsonWebToken::Parse(CallExternal(0, session_, &ServerSessionLogins::GetHubToken)).Subject(), user);
    EXPECT_FALSE(CallExternal(0, session_, &ServerSession::GetSessionToken).empty());
    ASSERT_TRUE(seen_->WaitFor(before + 2));
    const ServiceBaseProto::RequestMsg sent = seen_->At(before + 1);
    const AuthRequestMsg_AuthProof& proof = sent.GetExtension(auth_request).auth_proof();
    ASSERT_EQ(proof.ravi_proofs_size(), 1);
    EXPECT_EQ(proof.scram_proofs_size(), 0);

    // The key the hub hands out is the record's: what the client sent
    // verifies over the nonce it answered with that key's public half.
    const std::unique_ptr<AuthChallengeParams> challenge =
        CallExternal(0, authProxy_, &AuthProxyBase::AuthInit, AuthInitParams{user, proof.nonce().substr(0, 16)});
    EXPECT_EQ(challenge->method, method);
    ASSERT_EQ(challenge->ravi.size(), 1u);
    const std::string publicKey = CreateRSACryptoHelperFromProtectedPrivateKey(
                                      challenge->ravi[0].privateKey, SecureString(kPassword), KelsumVersion::Default)
                                      ->ExportKeyPair()
                                      .first;
    const auto verifier = CreateRSACryptoHelperFromPublicKey(publicKey, KelsumVersion::Default);
    EXPECT_TRUE(verifier->Verify(proof.nonce(), proof.ravi_proofs(0)));
    EXPECT_FALSE(verifier->Verify(challenge->nonce, proof.ravi_proofs(0)));

    EXPECT_THROW(Login("wrong password", user), UnauthorizedException);
  }
}

TEST_F(PasswordLoginTest, OnlyTheNewestRefreshTimerRenewsTheTokensAndTheProxiesCarryTheNewSession) {
  StartSession();
  ASSERT_EQ(Login(kPassword), "SCRAM");
  const std::string firstHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  const std::string firstSession = CallExternal(0, session_, &ServerSession::GetSessionToken);
  ActorRef proxy = TimeProxy();
  CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo);

  // The login armed timer 1; timer 0 is stale.
  const uint64_t before = hub_->RequestCount();
  CallExternal(0, session_, &HeartbeatAux::RefreshTokens, uint64_t{0});
  EXPECT_EQ(hub_->RequestCount(), before) << "a stale timer sends nothing";
  EXPECT_EQ(CallExternal(0, session_, &ServerSessionLogins::GetHubToken), firstHubToken);

  CallExternal(0, session_, &HeartbeatAux::RefreshTokens, uint64_t{1});
  const std::string renewedHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  EXPECT_NE(renewedHubToken, firstHubToken);
  EXPECT_EQ(JsonWebToken::Parse(renewedHubToken).Subject(), "alice");
  const std::string renewedSession = CallExternal(0, session_, &ServerSession::GetSessionToken);
  EXPECT_NE(renewedSession, firstSession);

  // Timer 1 has acted and armed timer 2: timer 1 again does nothing.
  const uint64_t afterRenewal = hub_->RequestCount();
  CallExternal(0, session_, &HeartbeatAux::RefreshTokens, uint64_t{1});
  EXPECT_EQ(hub_->RequestCount(), afterRenewal);

  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  ASSERT_TRUE(timeRequests_->WaitFor(2));
  EXPECT_EQ(timeRequests_->At(0).session_token(), firstSession);
  EXPECT_EQ(timeRequests_->At(1).session_token(), renewedSession) << "the proxy carries the new session";
}

TEST_F(PasswordLoginTest, TheHubRefusesASessionTokenItDidNotIssue) {
  StartSession();
  ActorRef proxy = TimeProxy();
  EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo); }),
            "Invalid session")
      << "no login yet: the empty token is refused";
  ASSERT_EQ(Login(kPassword), "SCRAM");
  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
}

TEST_F(PasswordLoginTest, TheFirstLoginMakesTheConnectionKnownSoAnObserverAddedNextHearsItAtOnce) {
  LogCapture sessionLog("ServerSession");
  StartSession();
  ASSERT_EQ(Login(kPassword), "SCRAM");
  // Known when the login answers, not one check interval later.
  EXPECT_TRUE(CallExternal(0, session_, &HeartbeatAux::IsConnected));
  EXPECT_EQ(sessionLog.Count(5, "Server connection set to: "), 1) << sessionLog.Joined();
  auto heard = std::make_shared<Inbox<bool>>();
  ActorRef recorder = Create("Recorder", [heard] { return new HeartbeatRecorder(heard); });
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  ASSERT_TRUE(heard->WaitFor(1));
  EXPECT_TRUE(heard->At(0));
  // A later login finds the state known and publishes nothing again.
  ASSERT_EQ(Login(kPassword), "SCRAM");
  EXPECT_EQ(sessionLog.Count("Server connection set to: "), 1) << sessionLog.Joined();
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
  client_->System().StopActor(recorder, test_support::kDeadline);
}

TEST_F(PasswordLoginTest, ARestartedHubSeesTheTokensRenewedAndANewSessionBeforeTheHeartbeatReturns) {
  LogCapture sessionLog("ServerSession");
  StartSession();
  auto heard = std::make_shared<Inbox<bool>>();
  ActorRef recorder = Create("Recorder", [heard] { return new HeartbeatRecorder(heard); });
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::AddObserver), recorder);
  ActorRef proxy = TimeProxy();
  ASSERT_EQ(Login(kPassword), "SCRAM");
  const std::string firstHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  const std::string firstSession = CallExternal(0, session_, &ServerSession::GetSessionToken);
  ASSERT_TRUE(heard->WaitFor(1));
  EXPECT_TRUE(heard->At(0));

  hub_.reset();
  ASSERT_TRUE(heard->WaitFor(2));
  EXPECT_FALSE(heard->At(1)) << "the heartbeat is lost";
  EXPECT_THROW(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo), TransportException);

  *clock_ += (ServerSessionActor::kRenewalIntervalSeconds + 1) * 1000000;
  hub_ = std::make_unique<TestHub::Hub>(Options());
  client_->SetHubPort(hub_->Port());
  ASSERT_TRUE(heard->WaitFor(3));
  EXPECT_TRUE(heard->At(2));
  EXPECT_EQ(sessionLog.Count("Heartbeat restored."), 1) << sessionLog.Joined();
  const std::string renewedHubToken = CallExternal(0, session_, &ServerSessionLogins::GetHubToken);
  EXPECT_NE(renewedHubToken, firstHubToken) << "the tokens were renewed first";
  const std::string renewedSession = CallExternal(0, session_, &ServerSession::GetSessionToken);
  EXPECT_NE(renewedSession, firstSession);
  EXPECT_GT(CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime, 0);
  const ServiceBaseProto::RequestMsg last = timeRequests_->At(timeRequests_->Size() - 1);
  EXPECT_EQ(last.session_token(), renewedSession) << "the proxy carries the new session";
  CallExternal(0, session_, static_cast<void (Heartbeat::*)(ActorRef)>(&Heartbeat::RemoveObserver), recorder);
}

TEST_F(PasswordLoginTest, HubTokensAndSingleSignOnTokensAreNeverHeldTogether) {
  StartSession();
  ASSERT_EQ(Login(kPassword), "SCRAM");
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] {
              CallExternal(0, session_, &ServerSessionLogins::SsoLogin, UserTokens{"id", "access"});
            }),
            "Cannot set sso tokens!")
      << "the hub token carries a subject";
  EXPECT_TRUE(CallExternal(0, session_, &ServerSessionLogins::GetSsoAccessToken).empty());

  // A second session that logged in with single sign-on tokens refuses the
  // hub tokens once the hub has answered the proof.
  ActorRef sessionProxy = sessionProxy_;
  ActorRef authProxy = authProxy_;
  ActorRef sso = Create("SsoSession", [=] {
    return new ServerSessionActor(nullptr, kKelsum, ActorRefWeak(), sessionProxy, authProxy);
  });
  EXPECT_THROW(CallExternal(0, sso, &ServerSessionLogins::SsoLogin, UserTokens{"id", "access"}),
               UnauthorizedException)
      << "the hub's session service knows no such tokens";
  EXPECT_EQ(session_test::Text(CallExternal(0, sso, &ServerSessionLogins::GetSsoAccessToken)), "access");
  EXPECT_EQ(
      WrappedMessageOf<InvalidStateException>([&] {
        CallExternal(0, sso, &ServerSessionLogins::PasswordLogin, HubCredentials{"alice", SecureString(kPassword)});
      }),
      "Cannot set hub tokens!");
  EXPECT_EQ(CallExternal(0, sso, &ServerSessionLogins::GetHubToken), "");
  client_->System().StopActor(sso, test_support::kDeadline);
}

// The child: a login whose first request the hub answers TERMINATE_CLIENT.
// It reports 1 once the hub runs and 2 when the login failed with
// TerminateClientException; the termination request then ends it by SIGTERM.
TEST_F(PasswordLoginTest, DISABLED_CrashChildIsToldToTerminate) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the termination test";
  }
  StartSession();
  test_support::ReportCrashChildProgress(1);
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::TERMINATE_CLIENT, "This client is revoked");
  try {
    Login(kPassword);
  } catch (const TerminateClientException&) {
    test_support::ReportCrashChildProgress(2);
  }
  for (;;) {
    pause();
  }
}

TEST(PasswordLoginTerminationTest, ATerminateClientAnswerEndsTheProcess) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("PasswordLoginTest.DISABLED_CrashChildIsToldToTerminate", {});
  ASSERT_FALSE(run.reported.empty());
  EXPECT_EQ(run.reported.front(), 1u);
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
}

}  // namespace
