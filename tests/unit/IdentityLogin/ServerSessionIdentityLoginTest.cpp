// The server session's web-service login over the real identity service,
// web-service client and fetcher, end to end: the link's credentials log in
// at the web service for tests (HTTPS, test CA), the session logs in to the
// hub for tests (TLS) with the kelsum token the web service issued, the
// hub's services take the session, and the token the identity service renews
// near its expiry reaches the hub at the session's next check.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "ScopedDebugPoints.h"
#include "HubClient.h"
#include "IdentityLoginChain.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "ServiceTestSupport.h"
#include "Session/JsonWebToken.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "SessionRequest.pb.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;

constexpr char kCheckTimePoint[] = "ServerSessionActor.TokenRenewCheckTime";
constexpr char kScheduled[] = "Scheduling next token refresh after 1 seconds.";

// Hands every message on to the hub's service and keeps a copy of each
// request, so that the test sees the tokens that travelled.
class Relay : public Actor {
 public:
  Relay(ActorRef target, std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen)
      : target_(std::move(target)), seen_(std::move(seen)) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* request = dynamic_cast<RequestMessage*>(message.get())) {
      seen_->Add(request->Envelope());
    }
    target_->Tell(std::move(message), GetHost());
  }

 private:
  ActorRef target_;
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen_;
};

class ServerSessionIdentityLoginTest : public ::testing::Test {
 protected:
  ServerSessionIdentityLoginTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {chain_.KelsumId()};
    options.tokenTime = clock_;
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), chain_.KelsumId(), hub_->Port());
    chain_.Start(client_->System());

    auto seen = seen_;
    const ActorRef sessionService = client_->Service("SessionService");
    const ActorRef relay = Create("SessionRelay", [=] { return new Relay(sessionService, seen); });
    const ActorRef sessionProxy = Create("SessionProxy", [=] { return CreateSessionProxy(relay); });
    const ActorRef idService = chain_.IdService();
    TcpTransport* transport = &client_->Transport();
    const std::string kelsumId = chain_.KelsumId();
    session_ = Create("ServerSession", [=] {
      return new ServerSessionActor(transport, kelsumId, ActorRefWeak(), sessionProxy, nullptr, idService);
    });
    auto timeRequests = timeRequests_;
    const ActorRef timeService = client_->Service("TimeSyncService");
    const ActorRef timeRelay = Create("TimeRelay", [=] { return new Relay(timeService, timeRequests); });
    const ActorRef session = session_;
    timeProxy_ = Create("TimeSyncProxy", [=] { return CreateTimeSyncProxy(timeRelay, session, session, 1); });
  }

  // The users of the web-service client stop before it, as their owner
  // stops them.
  ~ServerSessionIdentityLoginTest() override {
    for (const ActorRef& actor : {timeProxy_, session_}) {
      client_->System().StopActor(actor, test_support::kDeadline);
    }
    chain_.Stop();
  }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return client_->System().CreateActorOf(client_->System().GetDispatcher(), name, std::move(builder));
  }

  Auth::CryptoCredentials Credentials() { return chain_.Credentials(); }

  void Login(const Auth::CryptoCredentials& credentials) {
    CallExternal(0, session_, &ServerSessionLogins::WebServiceLogin, credentials);
  }

  std::string SessionToken() { return CallExternal(0, session_, &ServerSession::GetSessionToken); }
  std::string KelsumToken() { return chain_.KelsumToken(); }

  // The kelsum tokens of the session logins that reached the hub.
  std::vector<std::string> LoginTokensSeen() {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < seen_->Size(); ++i) {
      const ServiceBaseProto::RequestMsg request = seen_->At(i);
      tokens.push_back(request.GetExtension(session_request).login().kelsum_token());
    }
    return tokens;
  }

  // Every secret of a run: the chain's, the kelsum tokens that travelled,
  // and `more`.
  std::vector<std::string> Secrets(const Auth::CryptoCredentials& credentials, std::vector<std::string> more) {
    for (const std::string& token : LoginTokensSeen()) {
      more.push_back(token);
    }
    return chain_.Secrets(credentials, std::move(more));
  }

  static void ExpectNoSecretIn(const LogCapture& log, const std::vector<std::string>& secrets) {
    test_support::IdentityLoginChain::ExpectNoSecretIn(log, secrets);
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  test_support::IdentityLoginChain chain_{service_, clock_};
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> seen_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  std::shared_ptr<Inbox<ServiceBaseProto::RequestMsg>> timeRequests_ =
      std::make_shared<Inbox<ServiceBaseProto::RequestMsg>>();
  ActorRef session_;
  ActorRef timeProxy_;
};

// Every logger of the client's chain, the root among them.
std::vector<std::unique_ptr<LogCapture>> CaptureEveryLogger() {
  std::vector<std::unique_ptr<LogCapture>> captures;
  for (const char* name : {"", "IdServiceActor", "KelsumTokensManager", "WebServiceClientActor",
                           "WebServiceFetcherActor", "ServerSession", "SessionProxy", "TimeSyncProxy"}) {
    captures.push_back(std::make_unique<LogCapture>(name));
  }
  return captures;
}

TEST_F(ServerSessionIdentityLoginTest, ALinksCredentialsOpenAHubSessionWithTheWebServicesKelsumToken) {
  const auto logs = CaptureEveryLogger();
  const LogCapture& root = *logs.front();
  const Auth::CryptoCredentials credentials = Credentials();
  Login(credentials);

  const std::string kelsumToken = KelsumToken();
  ASSERT_TRUE(seen_->WaitFor(1));
  EXPECT_EQ(LoginTokensSeen(), std::vector<std::string>{kelsumToken}) << "the hub got the identity service's token";
  EXPECT_TRUE(service_.IsValidToken(kelsumToken)) << "issued by the web service";
  EXPECT_EQ(CallExternal(0, chain_.Fetcher(), &WebServiceFetcherBase::GetServiceUrl), service_.ServiceUrl());

  const std::string session = SessionToken();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(JsonWebToken::Parse(session).Subject(), chain_.Member().principalId)
      << "the hub's session of the principal";
  EXPECT_GT(CallExternal(0, timeProxy_, &TimeSyncBase::GetHubTimeInfo).hubTime, 0) << "the hub's services take it";
  ASSERT_TRUE(timeRequests_->WaitFor(1));
  EXPECT_EQ(timeRequests_->At(0).session_token(), session);
  EXPECT_EQ(test_support::IdentityLoginChain::Plain(
                CallExternal(0, session_, &SessionKelsumTokenAccessor::GetKelsumTokens).accessToken),
            kelsumToken);

  EXPECT_FALSE(root.Lines().empty());
  const std::vector<std::string> secrets = Secrets(credentials, {session});
  for (const auto& log : logs) {
    ExpectNoSecretIn(*log, secrets);
  }
}

TEST_F(ServerSessionIdentityLoginTest, ATokenNearItsExpiryIsRenewedByTheIdentityServiceAndTakenToTheHub) {
  const ScopedDebugPoints shortCheckTime({kCheckTimePoint});
  const auto logs = CaptureEveryLogger();
  LogCapture sessionLog("ServerSession");
  const Auth::CryptoCredentials credentials = Credentials();
  Login(credentials);
  const std::string first = KelsumToken();
  const std::string firstSession = SessionToken();
  ASSERT_TRUE(seen_->WaitFor(1));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 0u);

  // Within five minutes of the token's hour: the session's next check asks
  // for the token, which the identity service renews first.
  clock_->Advance(std::chrono::seconds(3600 - 300));
  ASSERT_TRUE(seen_->WaitFor(2));
  const std::string renewed = LoginTokensSeen().at(1);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(renewed, KelsumToken());
  EXPECT_TRUE(service_.IsValidToken(renewed));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u) << "one renewal for every caller";
  // The check that sent that login ends once the hub answered it: every
  // check ends by scheduling the next.
  const int scheduled = sessionLog.Count(kScheduled);
  ASSERT_TRUE(sessionLog.WaitForCount(kScheduled, scheduled + 1, 60s));
  const std::string renewedSession = SessionToken();
  EXPECT_NE(renewedSession, firstSession);
  EXPECT_EQ(JsonWebToken::Parse(renewedSession).Subject(), chain_.Member().principalId);

  const std::vector<std::string> secrets = Secrets(credentials, {firstSession, renewedSession});
  EXPECT_GT(secrets.size(), 7u) << "the refresh token is among them";
  for (const auto& log : logs) {
    ExpectNoSecretIn(*log, secrets);
  }
}

TEST_F(ServerSessionIdentityLoginTest, CredentialsTheWebServiceRefusesReachNoHub) {
  const auto logs = CaptureEveryLogger();
  const Auth::CryptoCredentials credentials = Credentials();
  service_.RemoveMember(chain_.WorkspaceId(), chain_.Member().memberId);
  EXPECT_EQ(ThrownBy<UnauthorizedException>([&] { Login(credentials); }).message, "Unauthorized!");
  EXPECT_EQ(seen_->Size(), 0u) << "nothing reached the hub";
  EXPECT_EQ(SessionToken(), "");
  EXPECT_EQ(ThrownBy<InvalidSessionException>([&] { KelsumToken(); }).message, "No active session");
  const std::vector<std::string> secrets = Secrets(credentials, {});
  for (const auto& log : logs) {
    ExpectNoSecretIn(*log, secrets);
  }
}

}  // namespace
