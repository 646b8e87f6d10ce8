// The kelsum tokens manager inside an owner actor, renewing through the real
// web-service client and fetcher against the web service for tests; time is
// the tests' manual clock, shared by the manager, the client that stamps the
// answers and the service that lets tokens expire.
#include "FileSystem/Auth/UserSession/Utils/KelsumTokensManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// What an owner of the manager does with it: the identity service keeps one
// per login, asks it for the token, and has it invalidate the token when
// the owner stops.
class TokensOwner {
 public:
  virtual ~TokensOwner() = default;
  virtual void Start(const Auth::KelsumTokensData& tokens) = 0;
  virtual std::string Token() = 0;
  virtual bool RefreshNeeded() = 0;
  virtual void Drop() = 0;
  virtual void Invalidate() = 0;
};

class TokensOwnerActor : public CallableActor<TokensOwner> {
 public:
  TokensOwnerActor(ActorRef client, std::string workspaceId, TimeSourcePtr time)
      : client_(std::move(client)), workspaceId_(std::move(workspaceId)), time_(std::move(time)) {}

  void Start(const Auth::KelsumTokensData& tokens) override {
    Auth::KelsumTokensData copy = tokens;
    manager_ = std::make_unique<Auth::KelsumTokensManager>(std::move(copy), client_, workspaceId_, time_);
  }
  std::string Token() override { return Plain(manager_->GetKelsumToken()); }
  bool RefreshNeeded() override { return manager_->IsRefreshNeeded(); }
  void Drop() override { manager_.reset(); }
  void Invalidate() override { manager_->InvalidateKelsumTokenSafe(); }
  void OnStop() override {
    if (manager_) {
      manager_->InvalidateKelsumTokenSafe();
    }
    CallableActor<TokensOwner>::OnStop();
  }

 private:
  ActorRef client_;
  std::string workspaceId_;
  TimeSourcePtr time_;
  std::unique_ptr<Auth::KelsumTokensManager> manager_;
};

class KelsumTokensManagerTest : public ::testing::Test {
 protected:
  KelsumTokensManagerTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    workspaceId_ = service_.AddWorkspace("Team Space");
    service_.AddUser("ann@example.com", "pw");
    member_ = service_.AddMember(workspaceId_, "ann@example.com");
    kelsumId_ = service_.AddKelsum(workspaceId_, "Projects", "disco", {});
    const ActorRef fetcher = system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcherActor", [this] {
      return new WebServiceFetcher(service_.ServiceUrl(),
                                   std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
    });
    client_ = system_.CreateActorOf(system_.GetDispatcher(), "WebServiceClientActor", [fetcher, clock = clock_] {
      return new Auth::WebServiceClientActor(fetcher, clock);
    });
    owner_ = system_.CreateActorOf(system_.GetDispatcher(), "IdServiceActor",
                                   [this] { return new TokensOwnerActor(client_, workspaceId_, clock_); });
  }
  ~KelsumTokensManagerTest() override { system_.Stop(test_support::kDeadline); }

  // Tokens of a kelsum login, received now on the manual clock.
  Auth::KelsumTokensData LoggedIn(std::chrono::seconds wallClockAhead = 0s) {
    const TestWeb::KelsumTokens issued = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);
    Auth::KelsumTokensData tokens;
    tokens.accessToken = SecureString(issued.accessToken.data(), issued.accessToken.size());
    tokens.refreshToken = SecureString(issued.refreshToken.data(), issued.refreshToken.size());
    tokens.accessTokenTtlSeconds = ttl_;
    tokens.refreshTokenTtlSeconds = 86400;
    tokens.receivedAt = clock_->SteadyNow();
    tokens.receivedAtWallClock = clock_->SystemNow() - wallClockAhead;
    return tokens;
  }

  std::string Token() { return CallExternal(0, owner_, &TokensOwner::Token); }

  std::vector<std::future<std::string>> ManyCallers(int count) {
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < count; ++i) {
      callers.push_back(MakeExternalCall(0, owner_, &TokensOwner::Token));
    }
    return callers;
  }

  uint64_t ttl_ = 3600;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  ActorSystem system_;
  ActorRef client_;
  ActorRef owner_;
  std::string workspaceId_;
  TestWeb::Member member_;
  std::string kelsumId_;
};

TEST_F(KelsumTokensManagerTest, TheTokenIsRenewedOnlyWithinFiveMinutesOfItsExpiry) {
  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  clock_->Advance(3299s);
  EXPECT_EQ(Token(), Plain(tokens.accessToken));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 0u);
  clock_->Advance(1s);
  const std::string renewed = Token();
  EXPECT_NE(renewed, Plain(tokens.accessToken));
  EXPECT_TRUE(service_.IsValidToken(renewed));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);
  // The new pair counts from its own receipt.
  clock_->Advance(3299s);
  EXPECT_EQ(Token(), renewed);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);
}

TEST_F(KelsumTokensManagerTest, AWallClockSetForwardPastTheMarginRenewsAlone) {
  // The wall clock stands 3300 s past the receipt, the steady clock at it.
  CallExternal(0, owner_, &TokensOwner::Start, LoggedIn(3300s));
  EXPECT_TRUE(CallExternal(0, owner_, &TokensOwner::RefreshNeeded));
  Token();
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);
  CallExternal(0, owner_, &TokensOwner::Start, LoggedIn(3299s));
  EXPECT_FALSE(CallExternal(0, owner_, &TokensOwner::RefreshNeeded));
}

TEST_F(KelsumTokensManagerTest, ATimeToLiveBeyondTheClocksRangeNeverComesDue) {
  ttl_ = std::numeric_limits<uint64_t>::max();
  CallExternal(0, owner_, &TokensOwner::Start, LoggedIn());
  clock_->Advance(std::chrono::hours(24 * 365 * 50));
  EXPECT_FALSE(CallExternal(0, owner_, &TokensOwner::RefreshNeeded));
}

TEST_F(KelsumTokensManagerTest, AShortLivedTokenIsRenewedOnEveryRequest) {
  ttl_ = 300;
  service_.SetTokenTtls(300, 86400);
  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  std::vector<std::string> seen{Plain(tokens.accessToken)};
  for (size_t i = 1; i <= 3; ++i) {
    seen.push_back(Token());
    EXPECT_NE(seen[i], seen[i - 1]);
    EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), i);
  }
}

// Fifty callers find the token due while the refresh is held at the
// service: one refresh goes out, the others wait for it and all return its
// token.
TEST_F(KelsumTokensManagerTest, FiftyCallersNearExpiryCauseOneRefreshAndAllGetItsToken) {
  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  clock_->Advance(3400s);
  LogCapture log("KelsumTokensManager");
  service_.HoldAnswers(TestWeb::Route::kKelsumRefresh);
  std::vector<std::future<std::string>> callers = ManyCallers(50);
  ASSERT_TRUE(service_.WaitForHeld(TestWeb::Route::kKelsumRefresh, 1));
  ASSERT_TRUE(log.WaitForCount("Refresh already in progress", 49, std::chrono::minutes(1))) << log.Joined();
  service_.ReleaseAnswers(TestWeb::Route::kKelsumRefresh);
  std::set<std::string> answers;
  for (std::future<std::string>& caller : callers) {
    answers.insert(caller.get());
  }
  ASSERT_EQ(answers.size(), 1u) << "every caller got the one renewed token";
  EXPECT_NE(*answers.begin(), Plain(tokens.accessToken));
  EXPECT_TRUE(service_.IsValidToken(*answers.begin()));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);
  EXPECT_EQ(log.Count("Refreshing kelsum tokens"), 1);
  EXPECT_EQ(log.Count("Refresh already in progress"), 49);
}

// The same with a failed refresh: every caller gets its failure, a refusal
// as UnauthorizedException and anything else as a wrapped standard
// exception naming what it was; the tokens stay, and the next request
// renews with the same refresh token.
TEST_F(KelsumTokensManagerTest, FiftyCallersAllGetTheFailureOfTheOneRefresh) {
  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  clock_->Advance(3400s);
  struct Case {
    int status;
    bool unauthorized;
    std::string kind;  // the caught exception's type, in the details
  };
  const std::vector<Case> cases = {
      {401, true, "UnauthorizedException"}, {500, false, "HttpException"}, {400, false, "HttpErrorException"}};
  size_t refreshes = 0;
  LogCapture root("");
  LogCapture fetcherLog("WebServiceFetcher");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log("KelsumTokensManager");
    service_.FailNext(TestWeb::Route::kKelsumRefresh, c.status);
    service_.HoldAnswers(TestWeb::Route::kKelsumRefresh);
    std::vector<std::future<std::string>> callers = ManyCallers(50);
    ASSERT_TRUE(service_.WaitForHeld(TestWeb::Route::kKelsumRefresh, 1));
    ASSERT_TRUE(log.WaitForCount("Refresh already in progress", 49, std::chrono::minutes(1))) << log.Joined();
    service_.ReleaseAnswers(TestWeb::Route::kKelsumRefresh);
    int failed = 0;
    for (std::future<std::string>& caller : callers) {
      try {
        caller.get();
      } catch (const UnauthorizedException&) {
        failed += c.unauthorized ? 1 : 0;
      } catch (const std::exception& error) {
        failed += !c.unauthorized && std::string(error.what()).find(c.kind) != std::string::npos ? 1 : 0;
      }
    }
    EXPECT_EQ(failed, 50);
    EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), ++refreshes);
  }
  // The failed refreshes were not carried out: the unchanged refresh token
  // still buys a pair.
  EXPECT_NE(Token(), Plain(tokens.accessToken));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), refreshes + 1);
  const std::vector<HttpsWebServicePeer::Request> requests = service_.Requests();
  const std::string body = R"({"refreshToken":")" + Plain(tokens.refreshToken) + R"("})";
  ASSERT_GT(fetcherLog.Lines().size(), 0u) << "the failed refreshes were logged";
  for (const LogCapture* capture : {&root, &fetcherLog}) {
    EXPECT_EQ(capture->Count(Plain(tokens.refreshToken)), 0) << capture->Joined();
    EXPECT_EQ(capture->Count(Plain(tokens.accessToken)), 0) << capture->Joined();
  }
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const HttpsWebServicePeer::Request& request) { return request.body == body; }),
            static_cast<std::ptrdiff_t>(refreshes + 1));
}

TEST_F(KelsumTokensManagerTest, DroppingTheManagerDuringARenewalFailsEveryCallerAndWritesNothing) {
  CallExternal(0, owner_, &TokensOwner::Start, LoggedIn());
  clock_->Advance(3400s);
  LogCapture log("KelsumTokensManager");
  service_.HoldAnswers(TestWeb::Route::kKelsumRefresh);
  std::vector<std::future<std::string>> callers = ManyCallers(3);
  ASSERT_TRUE(service_.WaitForHeld(TestWeb::Route::kKelsumRefresh, 1));
  ASSERT_TRUE(log.WaitForCount("Refresh already in progress", 2, std::chrono::minutes(1))) << log.Joined();
  CallExternal(0, owner_, &TokensOwner::Drop);
  service_.ReleaseAnswers(TestWeb::Route::kKelsumRefresh);
  for (std::future<std::string>& caller : callers) {
    try {
      caller.get();
      ADD_FAILURE() << "a caller got a token";
    } catch (const InvalidSessionException& error) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), "No active session");
    }
  }
  // An idle manager goes quietly.
  CallExternal(0, owner_, &TokensOwner::Start, LoggedIn());
  EXPECT_NO_THROW(CallExternal(0, owner_, &TokensOwner::Drop));
}

TEST_F(KelsumTokensManagerTest, TheAccessTokenIsInvalidatedWhenTheOwnerStops) {
  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  ASSERT_TRUE(service_.IsValidToken(Plain(tokens.accessToken)));
  system_.StopActor(owner_, test_support::kDeadline);
  EXPECT_FALSE(service_.IsValidToken(Plain(tokens.accessToken)));
  EXPECT_TRUE(service_.IsValidToken(Plain(tokens.refreshToken))) << "only the access token";
  ASSERT_EQ(service_.Count(TestWeb::Route::kKelsumInvalidate), 1u);
  EXPECT_EQ(service_.Requests().back().body, R"({"accessToken":")" + Plain(tokens.accessToken) + R"("})");
}

TEST_F(KelsumTokensManagerTest, InvalidationSendsNothingWithoutATokenAndNeverFails) {
  Auth::KelsumTokensData empty = LoggedIn();
  empty.accessToken = SecureString();
  CallExternal(0, owner_, &TokensOwner::Start, empty);
  CallExternal(0, owner_, &TokensOwner::Invalidate);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumInvalidate), 0u);

  const Auth::KelsumTokensData tokens = LoggedIn();
  CallExternal(0, owner_, &TokensOwner::Start, tokens);
  service_.FailNext(TestWeb::Route::kKelsumInvalidate, 503);
  LogCapture root("");
  EXPECT_NO_THROW(CallExternal(0, owner_, &TokensOwner::Invalidate));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumInvalidate), 1u);
  EXPECT_EQ(root.Count("*** "), 1) << root.Joined();
  EXPECT_EQ(root.Count(Plain(tokens.accessToken)), 0) << "no token in the line";
  EXPECT_EQ(Token(), Plain(tokens.accessToken)) << "the token is kept";
}

}  // namespace
