// The web service for tests as the client's fetcher reaches it over HTTPS:
// the life of kelsum tokens by the service's clock, the error document, the
// telemetry posts and the controls that tests of its clients lean on.
#include "TestWebService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "KelsumTokens.h"
#include "ManualClock.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;

class TestWebServiceTest : public ::testing::Test {
 protected:
  TestWebServiceTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    fetcher_ =
        system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcherActor", [url = service_.ServiceUrl()] {
          return new WebServiceFetcher(url, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
        });
    workspaceId_ = service_.AddWorkspace("Workspace One");
    service_.AddUser("ann@example.com", "pw-ann");
    member_ = service_.AddMember(workspaceId_, "ann@example.com");
    kelsumId_ = service_.AddKelsum(workspaceId_, "Kelsum One", "disco:1", {"hub:1"});
  }
  ~TestWebServiceTest() override { system_.Stop(test_support::kDeadline); }

  static FetchParams Params(const std::string& method, const std::string& path,
                            std::optional<std::string> token = {}, std::optional<std::string> body = {}) {
    FetchParams params;
    params.method = method;
    params.path = path;
    if (token) {
      params.token = SecureString(token->c_str());
    }
    params.body = std::move(body);
    return params;
  }

  JsonObjectPtr Principal(const std::string& accessToken) {
    return CallExternal(
        0, fetcher_, &WebServiceFetcherBase::Fetch,
        Params("GET", "workspaces/" + workspaceId_ + "/kelsums/" + kelsumId_ + "/principals/me", accessToken));
  }

  JsonObjectPtr Refresh(const std::string& refreshToken) {
    return CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch,
                        Params("POST", "workspaces/" + workspaceId_ + "/kelsum-login/refresh", std::nullopt,
                               R"({"refreshToken":")" + refreshToken + R"("})"));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_, 600, 7200}};
  ActorSystem system_;
  ActorRef fetcher_;
  std::string workspaceId_;
  TestWeb::Member member_;
  std::string kelsumId_;
};

TEST_F(TestWebServiceTest, KelsumTokensExpireByTheServicesClockAndARefreshTokenBuysOnePair) {
  const TestWeb::KelsumTokens first = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);
  EXPECT_EQ(Principal(first.accessToken)->getValue<std::string>("principalId"), member_.principalId);
  // The access token is what the hub for tests takes: its claims name the
  // member's principal, the kelsum and the service.
  const test_support::KelsumTokenVerdict verdict =
      test_support::KelsumTokenCheck(test_support::TestKelsumTokenPublicKey(), clock_)
          .Check(first.accessToken, kelsumId_);
  ASSERT_TRUE(verdict.Accepted()) << test_support::ToString(verdict.refusal);
  EXPECT_EQ(verdict.claims.principalId, member_.principalId);
  EXPECT_EQ(verdict.claims.workspaceId, workspaceId_);
  EXPECT_EQ(verdict.claims.issuer, service_.ServiceUrl());
  EXPECT_EQ(verdict.claims.expiresAt - verdict.claims.issuedAt, 600);
  clock_->Advance(599s);
  EXPECT_NO_THROW(Principal(first.accessToken));
  clock_->Advance(1s);
  EXPECT_THROW(Principal(first.accessToken), UnauthorizedException);

  const JsonObjectPtr renewed = Refresh(first.refreshToken);
  EXPECT_EQ(renewed->getValue<uint64_t>("accessTokenTtl"), 600u);
  EXPECT_EQ(renewed->getValue<uint64_t>("refreshTokenTtl"), 7200u);
  EXPECT_NO_THROW(Principal(renewed->getValue<std::string>("accessToken")));
  EXPECT_THROW(Refresh(first.refreshToken), UnauthorizedException) << "a refresh token is good for one pair";

  CallExternal(0, fetcher_, &WebServiceFetcherBase::FetchNoContent,
               Params("PUT", "workspaces/" + workspaceId_ + "/kelsum-login/invalidate", std::nullopt,
                      R"({"accessToken":")" + renewed->getValue<std::string>("accessToken") + R"("})"));
  EXPECT_FALSE(service_.IsValidToken(renewed->getValue<std::string>("accessToken")));
  EXPECT_THROW(Principal(renewed->getValue<std::string>("accessToken")), UnauthorizedException);
  clock_->Advance(7200s);
  EXPECT_THROW(Refresh(renewed->getValue<std::string>("refreshToken")), UnauthorizedException)
      << "the refresh token expired";
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 3u);
}

TEST_F(TestWebServiceTest, BadRequestsGetTheErrorDocumentAndUnknownPathsNotFound) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "The request body must be a JSON object.\n"},
      {"[1]", "The request body must be a JSON object.\n"},
      {"{}", "\"refreshToken\" must be a string.\n"},
      {R"({"refreshToken":5})", "\"refreshToken\" must be a string.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch,
                   Params("POST", "workspaces/" + workspaceId_ + "/kelsum-login/refresh", std::nullopt, c.body));
      ADD_FAILURE() << "no failure";
    } catch (const HttpErrorException& error) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), c.message);
    }
  }
  EXPECT_THROW(CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch, Params("GET", "no/such/endpoint")),
               ResourceNotFoundException);
  FetchParams config = Params("GET", "workspace-login/config");
  config.queryParameters = {{{"queryType", "name"}, {"queryValue", "Workspace Two"}}};
  EXPECT_THROW(CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch, config), ResourceNotFoundException);
  config.queryParameters = {{{"queryType", "name"}, {"queryValue", "Workspace One"}}};
  EXPECT_EQ(CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch, config)->getValue<std::string>("id"),
            workspaceId_);
}

TEST_F(TestWebServiceTest, TelemetryNeedsAValidTokenAndAnEventList) {
  const TestWeb::KelsumTokens tokens = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);
  const std::string body = R"({"clientUploadTime":"t","events":[{"eventName":"Started"}]})";
  CallExternal(0, fetcher_, &WebServiceFetcherBase::FetchNoContent,
               Params("POST", "telemetry/events", tokens.accessToken, body));
  EXPECT_THROW(CallExternal(0, fetcher_, &WebServiceFetcherBase::FetchNoContent,
                            Params("POST", "telemetry/events", std::string("forged"), body)),
               UnauthorizedException);
  EXPECT_THROW(CallExternal(0, fetcher_, &WebServiceFetcherBase::FetchNoContent,
                            Params("POST", "telemetry/events", tokens.accessToken, std::string(R"({"events":3})"))),
               HttpErrorException);
  EXPECT_EQ(service_.TelemetryBodies(), std::vector<std::string>{body});
}

TEST_F(TestWebServiceTest, HeldAnswersComeAfterTheRequestTookEffectAndInjectedFailuresDoNothing) {
  const TestWeb::KelsumTokens tokens = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);
  service_.FailNext(TestWeb::Route::kKelsumRefresh, 500);
  EXPECT_THROW(Refresh(tokens.refreshToken), HttpException);
  EXPECT_TRUE(service_.IsValidToken(tokens.refreshToken)) << "the failed request was not carried out";

  service_.HoldAnswers(TestWeb::Route::kKelsumRefresh);
  auto answer = std::async(std::launch::async, [&] { return Refresh(tokens.refreshToken); });
  ASSERT_TRUE(service_.WaitForHeld(TestWeb::Route::kKelsumRefresh, 1));
  EXPECT_FALSE(service_.IsValidToken(tokens.refreshToken)) << "spent before the answer went out";
  service_.ReleaseAnswers(TestWeb::Route::kKelsumRefresh);
  EXPECT_TRUE(service_.IsValidToken(answer.get()->getValue<std::string>("accessToken")));
}

}  // namespace

namespace {

TEST_F(TestWebServiceTest, AKelsumTakesTheIdItIsGivenOnceAndAnAdministratorAccountIsShownAsOne) {
  const std::string given = "0f2a6c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(service_.AddKelsum(workspaceId_, "Kelsum Two", "disco:1", {"hub:2"}, given), given);
  EXPECT_THROW(service_.AddKelsum(workspaceId_, "Kelsum Three", "disco:1", {"hub:3"}, given), std::logic_error);
  EXPECT_THROW(service_.AddKelsum(workspaceId_, "Kelsum Four", "disco:1", {"hub:4"}, kelsumId_), std::logic_error);

  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "robot", true);
  // The token's first two parts are the account's bearer token.
  const std::string bearer = account.token.substr(0, account.token.find(':', account.token.find(':') + 1));
  const JsonObjectPtr kelsum =
      CallExternal(0, fetcher_, &WebServiceFetcherBase::Fetch,
                   Params("GET", "workspaces/" + workspaceId_ + "/kelsums/" + given, bearer));
  EXPECT_EQ(kelsum->getValue<std::string>("name"), "Kelsum Two");
  const TestWeb::KelsumTokens admin = service_.IssueKelsumTokens(workspaceId_, kelsumId_, account.member.memberId);
  EXPECT_TRUE(Principal(admin.accessToken)->getValue<bool>("isAdmin"));
  const TestWeb::KelsumTokens plain = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);
  EXPECT_FALSE(Principal(plain.accessToken)->getValue<bool>("isAdmin"));
}

}  // namespace
