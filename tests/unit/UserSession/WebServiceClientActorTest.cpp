// The web-service client actor over the real fetcher against the web service
// for tests on 127.0.0.1 (HTTPS, test CA): every operation, what goes over the
// wire, the keys a link arrives at, and the failures callers see.
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Platform/Base64.h"
#include "ProxyResolverApp.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "TinyProxy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using Request = HttpsWebServicePeer::Request;

// The mixed case in the address matters: the link test checks that the first login request carries
// it exactly as typed, so a client that folded the case would be noticed.
constexpr char kEmail[] = "Ann.Lee@example.com";
constexpr char kPassword[] = "correct horse battery";
constexpr char kWrongCredentials[] = "Hmm, that didn't work. Please check your username / password.";

// Both helpers copy by length rather than up to a terminator, so a zero byte inside a secret would
// survive the round trip. Plain exists so that results can be compared and searched as ordinary
// strings.
SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// The failure of `call`: its type must be E and its text `text`.
template <typename E>
void ExpectFailure(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    // ADD_FAILURE records the failure without throwing, so a call that returns normally is
    // reported here and does not fall into the handlers below.
    ADD_FAILURE() << "no failure, expected: " << text;
  } catch (const E& error) {
    // The handler takes E by reference, so a class derived from E is accepted too. The text is
    // compared in full, not searched for a part.
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), text);
  } catch (...) {
    // Catching everything else keeps an unexpected exception from ending the test: the mismatch is
    // recorded with its description and the remaining expectations still run.
    ADD_FAILURE() << "another failure than expected (" << text << "): " << DescribeCurrentException();
  }
}

// getPath returns the path with percent escapes decoded, while getRawQuery leaves them in place.
// The query expectations can therefore check the escaping itself, as in queryValue=Team%20Space.
std::string PathOf(const Request& request) { return Poco::URI(request.uri).getPath(); }
std::string QueryOf(const Request& request) { return Poco::URI(request.uri).getRawQuery(); }

// The two PEM texts hold the same RSA key.
bool SameKey(const std::string& pemA, const std::string& pemB) {
  // Both texts are parsed and exported again before the comparison, so differences in line breaks
  // or PEM layout do not count, only the key itself. Both sides use the same KelsumVersion so that
  // the exports are built alike.
  return CreateRSACryptoHelperFromPrivateKey(pemA, KelsumVersion{7})->ExportKeyPair() ==
         CreateRSACryptoHelperFromPrivateKey(pemB, KelsumVersion{7})->ExportKeyPair();
}

// Every test gets its own web service with one workspace, one user who is a member of it and one
// kelsum, plus a client actor that reaches the service through a fetcher actor. Tests call the
// client from outside the actor system with CallExternal, then compare the result with what the
// service holds and with the requests it recorded.
class WebServiceClientActorTest : public ::testing::Test {
 protected:
  // The initializer list names only system_, yet clock_ and service_ are already built when it
  // runs, because members are initialized in declaration order. The body can therefore fill the
  // service before any client exists.
  WebServiceClientActorTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    // The service presents a certificate from a test CA, so this process has to trust that CA
    // before the first HTTPS request goes out.
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    workspaceId_ = service_.AddWorkspace("Team Space");
    service_.AddUser(kEmail, kPassword);
    // The last argument makes the member an administrator, which the look-up test later reads back
    // as isAdmin. The workspace and the user have to be added before the member that joins them.
    member_ = service_.AddMember(workspaceId_, kEmail, true);
    kelsumId_ = service_.AddKelsum(workspaceId_, "Projects", "discovery.example:443", {"hub-a:7000", "hub-b:7000"});
    client_ = StartClient(std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
  }
  // Stopping the system here, before any member is destroyed, ends the actors while the service
  // and the clock they use still exist. The wait is bounded by the shared test deadline.
  ~WebServiceClientActorTest() override { system_.Stop(test_support::kDeadline); }

  // Builds a fetcher actor and a client actor on top of it, and returns the client only. Tests
  // that need another proxy setup or a shorter timeout call it again, and the new pair works
  // beside the one from the constructor.
  ActorRef StartClient(std::unique_ptr<ProxyResolverBase> resolver,
                       std::chrono::milliseconds timeout = WebServiceFetcher::kDefaultTimeout) {
    // The running number keeps actor names distinct when a test starts a second pair: the
    // constructor's pair ends in 1, the next one in 2.
    const std::string suffix = std::to_string(++started_);
    // Ownership passes through a raw pointer because a lambda that captured the unique_ptr could
    // not be copied. The factory wraps the pointer again, so it has to run exactly once for each
    // resolver.
    auto* owned = resolver.release();
    const ActorRef fetcher = system_.CreateActorOf(
        system_.GetDispatcher(), "WebServiceFetcherActor" + suffix, [url = service_.ServiceUrl(), owned, timeout] {
          return new WebServiceFetcher(url, std::unique_ptr<ProxyResolverBase>(owned), timeout);
        });
    // The client is handed the fetcher's reference and the fixture's clock, so the times it stamps
    // on tokens can be compared exactly with clock_.
    return system_.CreateActorOf(
        system_.GetDispatcher(), "WebServiceClientActor" + suffix,
        [fetcher, clock = clock_] { return new Auth::WebServiceClientActor(fetcher, clock); });
  }

  // Runs the whole link operation as one call. The secret is either the user's password or, when
  // no e-mail is given, a complete service-account token. A failure inside the actor surfaces here
  // as an exception, which is what the ExpectFailure cases rely on.
  Auth::KelsumLinkParams Link(const std::string& login, const std::string& secret, const std::string& workspace,
                              const std::string& kelsum) {
    return CallExternal(0, client_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, login, Secure(secret),
                        workspace, kelsum);
  }

  // Takes the two login steps separately, for tests that need a workspace token without linking a
  // kelsum. The user's token is used for the second step and then dropped.
  Auth::WorkspaceLoginData LoginToWorkspace() {
    const Auth::UserLoginData user =
        CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
    return CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginWorkspace, workspaceId_, user.accessToken);
  }

  std::vector<Request> RequestsSince(size_t first) const {
    // One snapshot is taken so that both iterators below belong to the same vector. The argument
    // must not exceed the number of recorded requests; tests pass an earlier count, and the record
    // is expected only to grow.
    const std::vector<Request> all = service_.Requests();
    return std::vector<Request>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }

  // Declared before service_ because that member's initializer already uses it. The service and
  // the client actors share this clock, and it moves only when a test advances it, so token times
  // can be checked for equality.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared before system_, so it is destroyed after it and outlives the actors that talk to it.
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  ActorSystem system_;
  ActorRef client_;
  int started_ = 0;
  std::string workspaceId_;
  TestWeb::Member member_;
  std::string kelsumId_;
};

TEST_F(WebServiceClientActorTest, AUserLinksAKelsumInFiveRequestsAndArrivesAtTheServicesKeys) {
  const Auth::KelsumLinkParams link = Link(kEmail, kPassword, "Team Space", "Projects");

  // The link returns the private key as Base64 around the PEM text. One decoding gives PEM, which
  // is compared as a key and not as characters, since the client may lay it out differently from
  // the service.
  EXPECT_TRUE(SameKey(Base64Decode(Plain(link.privateKey)), service_.MemberPrivateKeyPem(member_.memberId)));
  // The workspace key is Base64 around the raw key, so here the decoded bytes must match exactly.
  EXPECT_EQ(Base64Decode(Plain(link.workspaceKey)), service_.WorkspaceCommonKey(workspaceId_));
  EXPECT_EQ(Plain(link.privateKey).find_first_of("\r\n"), std::string::npos) << "single-line Base64";
  EXPECT_TRUE(service_.IsValidToken(Plain(link.workspaceToken)));
  EXPECT_EQ(link.kelsumId, kelsumId_);
  EXPECT_EQ(link.discoveryServiceEndpoint, "discovery.example:443");
  EXPECT_EQ(link.hubDataEndpoints, (std::vector<std::string>{"hub-a:7000", "hub-b:7000"}));
  // The link result leaves the service address unset for this login, even though the client itself
  // knows it.
  EXPECT_FALSE(link.webServiceUrl.has_value());

  const std::vector<Request> requests = service_.Requests();
  // This has to be an ASSERT: the loop below indexes requests by the position in the expected
  // table, and a shorter list would be read past its end.
  ASSERT_EQ(requests.size(), 5u);
  struct Expected {
    std::string method;
    std::string path;
    std::string query;
    // Whether the request must carry exactly one Authorization header; where it is false, there
    // must be none.
    bool bearer;
  };
  // The rows are in wire order. The two user-login steps and the search for the workspace by name
  // go out without a token. The workspace login is the first to carry one, as the user token is
  // known by then.
  const std::vector<Expected> expected = {
      {"POST", "/api/user-login/first", "", false},
      {"POST", "/api/user-login/final", "ephemeral=true", false},
      {"GET", "/api/workspace-login/config", "queryType=name&queryValue=Team%20Space", false},
      {"POST", "/api/workspace-login", "ephemeral=true", true},
      {"GET", "/api/workspaces/" + workspaceId_ + "/kelsums", "", true},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(PathOf(requests[i]), expected[i].path);
    EXPECT_EQ(QueryOf(requests[i]), expected[i].query);
    // Counting the header values catches a header sent twice as well as a missing one.
    EXPECT_EQ(requests[i].Values("Authorization").size(), expected[i].bearer ? 1u : 0u);
    EXPECT_EQ(requests[i].body.find(kPassword), std::string::npos) << "the password is proven, never sent";
  }
  EXPECT_NE(requests[0].body.find(R"("email":"Ann.Lee@example.com")"), std::string::npos) << "sent as given";
  EXPECT_EQ(requests[3].body, R"({"workspaceId":")" + workspaceId_ + R"("})");
}

TEST_F(WebServiceClientActorTest, AServiceAccountLinksInThreeRequestsInItsOwnWorkspace) {
  // The account is a member of the workspace in its own right, with its own key pair, so the key
  // checks below use account.member and not the fixture's member_.
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  // The workspace name is not used on this path.
  const Auth::KelsumLinkParams link = Link("", account.token, "No Such Space", "Projects");

  EXPECT_TRUE(SameKey(Base64Decode(Plain(link.privateKey)), service_.MemberPrivateKeyPem(account.member.memberId)));
  EXPECT_EQ(Base64Decode(Plain(link.workspaceKey)), service_.WorkspaceCommonKey(workspaceId_));
  // The token has the form of two bearer parts and a secret, separated by colons. Cutting at the
  // last colon leaves the bearer half, and that half also serves as the workspace token, as no
  // separate login takes place.
  const std::string bearer = account.token.substr(0, account.token.rfind(':'));
  EXPECT_EQ(Plain(link.workspaceToken), bearer);
  EXPECT_EQ(link.kelsumId, kelsumId_);

  const std::vector<Request> requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> paths = {"/api/service-accounts/me",
                                          "/api/workspaces/" + workspaceId_ + "/members/me",
                                          "/api/workspaces/" + workspaceId_ + "/kelsums"};
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(PathOf(requests[i]), paths[i]);
    // Comparing the whole list of values shows both that there is a single header and that it ends
    // after the bearer half. If the secret were appended, the strings would differ.
    EXPECT_EQ(requests[i].Values("Authorization"), std::vector<std::string>{"Bearer " + bearer})
        << "the secret half never leaves the client";
  }
}

TEST_F(WebServiceClientActorTest, WrongCredentialsFailWithTheirOwnTextsNeverAnOpenSslOne) {
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  const std::string bearer = account.token.substr(0, account.token.rfind(':'));
  // The temporary string lives until the end of the full expression, so the range stays valid
  // while it is encoded. This secret is well-formed Base64 of 32 bytes but not the account's; the
  // next one has only 20 bytes, to cover a key of another length.
  const std::string otherSecret = Base64EncodeSingleLine(MemRange(std::string(32, 'k').data(), 32));
  const std::string shortSecret = Base64EncodeSingleLine(MemRange(std::string(20, 'k').data(), 20));
  // A wrong password and an unknown address must give the same type and text, so the caller cannot
  // tell from the answer whether an account exists.
  ExpectFailure<UnauthorizedException>([&] { Link(kEmail, "wrong password", "Team Space", "Projects"); },
                                       "Invalid email or password.");
  ExpectFailure<UnauthorizedException>([&] { Link("nobody@example.com", kPassword, "Team Space", "Projects"); },
                                       "Invalid email or password.");
  // No e-mail and a secret that is no service-account token: a user login
  // with an empty e-mail.
  ExpectFailure<UnauthorizedException>([&] { Link("", "a:b", "Team Space", "Projects"); },
                                       "Invalid email or password.");
  // A refused user login leaves two requests at the end of the record, first and final. The one
  // before the last is therefore the first step, which is where the e-mail is sent.
  EXPECT_NE(service_.Requests().at(service_.Requests().size() - 2).body.find(R"("email":"")"), std::string::npos);
  // The bearer half is genuine, so the service answers normally and the failure arises in the
  // client when the secret does not open the account's key. It must surface as wrong credentials
  // and not as an error of the crypto library.
  ExpectFailure<WrongCredentialsException>([&] { Link("", bearer + ":" + otherSecret, "", "Projects"); },
                                           kWrongCredentials);
  ExpectFailure<WrongCredentialsException>([&] { Link("", bearer + ":" + shortSecret, "", "Projects"); },
                                           kWrongCredentials);
  // The service takes the new password while the user key is still wrapped
  // under the old one: the proof passes, the key does not open.
  service_.ChangeLoginPassword(kEmail, "new password");
  ExpectFailure<WrongCredentialsException>([&] { Link(kEmail, "new password", "Team Space", "Projects"); },
                                           kWrongCredentials);
}

TEST_F(WebServiceClientActorTest, RefusalsCarryTheEndpointsMessageOrTheServicesText) {
  const Auth::WorkspaceLoginData workspace = LoginToWorkspace();
  // The user is not added as a member here, so a valid user token must still be refused for this
  // workspace.
  const std::string otherWorkspace = service_.AddWorkspace("Other Space");
  service_.AddKelsum(workspaceId_, "No Discovery", "", {});
  // The same forged token is used against two operations below. The workspace login replaces the
  // service's answer with its own message, while the member look-up lets the service's text
  // through.
  const SecureString forged = Secure("forged-token");
  const auto user = [&] {
    return CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
  };
  ExpectFailure<ResourceNotFoundException>(
      [&] {
        // The login runs inside the checked call. If it failed, its UnauthorizedException would
        // not match the expected type and would be reported as another failure.
        CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginWorkspace, otherWorkspace, user().accessToken);
      },
      "You do not have permission to log into this workspace.");
  ExpectFailure<UnauthorizedException>(
      [&] { CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginWorkspace, workspaceId_, forged); },
      "You do not have permission to log into this workspace.");
  // Without a message of its own the request fails with the service's text.
  ExpectFailure<UnauthorizedException>(
      [&] { CallExternal(0, client_, &Auth::WebServiceMemberClient::FetchWorkspaceMember, workspaceId_, forged); },
      R"({"errors":[{"message":"Invalid token."}]})");
  ExpectFailure<ResourceNotFoundException>([&] { Link(kEmail, kPassword, "Nowhere", "Projects"); },
                                           "No workspace with this name.");
  // Only the case of the first letter differs from the existing kelsum "Projects", so this shows
  // that names are matched case-sensitively.
  ExpectFailure<ResourceNotFoundException>([&] { Link(kEmail, kPassword, "Team Space", "projects"); },
                                           "No kelsum with this name.");
  ExpectFailure<ResourceNotFoundException>([&] { Link(kEmail, kPassword, "Team Space", "No Discovery"); },
                                           "Unable to fetch discovery endpoint.");
  // A 400 is not turned into one of the specific exception types here: the caller gets the status
  // code and the raw body, including its line break. The test catches by hand because
  // ExpectFailure compares only the text.
  service_.FailNext(TestWeb::Route::kKelsumLogin, 400);
  try {
    CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginKelsum, workspaceId_, kelsumId_,
                 workspace.accessToken);
    ADD_FAILURE() << "no failure";
  } catch (const HttpErrorException& error) {
    EXPECT_EQ(error.StatusCode(), 400);
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), "Injected failure.\n");
  }
  // The answer is a success with the right name but without the workspace's id, and the client
  // must treat that as a workspace it did not find.
  service_.AnswerNext(TestWeb::Route::kWorkspaceConfig, 200, R"({"name":"Team Space"})");
  ExpectFailure<ResourceNotFoundException>([&] { Link(kEmail, kPassword, "Team Space", "Projects"); },
                                           "No workspace with this name.");
  // A token alone does not make a login: the answer lacks the fields for the encrypted user key,
  // so the client rejects it although the status is 200.
  service_.AnswerNext(TestWeb::Route::kUserLoginFinal, 200, R"({"accessToken":"t"})");
  ExpectFailure<UnauthorizedException>([&] { user(); }, "Invalid global login response.");
}

TEST_F(WebServiceClientActorTest, TheListingIsScannedForTheFirstExactNameAndItsEndpointsAsText) {
  struct Case {
    std::string name;
    std::string listing;
    std::string wanted;
    std::string kelsumId;  // empty: the failure text follows
    std::vector<std::string> endpoints;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"first of two with one name",
       R"([{"name":"K","id":"k-1","discoveryServiceEndpoint":"d","hubDataEndpoints":["a"]},)"
       R"({"name":"K","id":"k-2","discoveryServiceEndpoint":"d","hubDataEndpoints":["b"]}])",
       "K",
       "k-1",
       {"a"},
       ""},
      {"case differs",
       R"([{"name":"k","id":"k-1","discoveryServiceEndpoint":"d","hubDataEndpoints":[]}])",
       "K",
       "",
       {},
       "No kelsum with this name."},
      {"empty endpoints, a number among them",
       R"([{"name":"K","id":"k-1","discoveryServiceEndpoint":"d","hubDataEndpoints":[]},)"
       R"({"name":"L","id":"k-2","discoveryServiceEndpoint":"d","hubDataEndpoints":[7000,"x"]}])",
       "L",
       "k-2",
       {"7000", "x"},
       ""},
      {"empty id",
       R"([{"name":"K","id":"","discoveryServiceEndpoint":"d","hubDataEndpoints":[]}])",
       "K",
       "",
       {},
       "No kelsum with this name."},
      {"numeric id",
       R"([{"name":"K","id":12,"discoveryServiceEndpoint":"d","hubDataEndpoints":[]}])",
       "K",
       "12",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Link logs in for real each time; only the listing request gets the prepared answer. It has
    // to be set again for each case before the link runs.
    service_.AnswerNext(TestWeb::Route::kKelsums, 200, c.listing);
    if (c.kelsumId.empty()) {
      ExpectFailure<ResourceNotFoundException>([&] { Link(kEmail, kPassword, "Team Space", c.wanted); }, c.failure);
      continue;
    }
    const Auth::KelsumLinkParams link = Link(kEmail, kPassword, "Team Space", c.wanted);
    EXPECT_EQ(link.kelsumId, c.kelsumId);
    // Endpoints are compared as strings, so the number 7000 in the listing must arrive as "7000",
    // in its original place before "x".
    EXPECT_EQ(link.hubDataEndpoints, c.endpoints);
  }
  // A listing that is no array of objects, or a match without an endpoint
  // array, fails with the JSON library's null-pointer error.
  for (const std::string& listing : {std::string(R"({"name":"K"})"), std::string(R"([5])"),
                                     std::string(R"([{"name":"K","id":"k","discoveryServiceEndpoint":"d"}])")}) {
    SCOPED_TRACE(listing);
    service_.AnswerNext(TestWeb::Route::kKelsums, 200, listing);
    // Only the common base class is checked, so the exact type of the library's error is not part
    // of what this test promises.
    EXPECT_THROW(Link(kEmail, kPassword, "Team Space", "K"), std::exception);
  }
}

TEST_F(WebServiceClientActorTest, KelsumTokensAreObtainedRefreshedAndInvalidatedWithTheTokensInTheBodies) {
  const Auth::UserLoginData user =
      CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
  const Auth::WorkspaceLoginData workspace =
      CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginWorkspace, workspaceId_, user.accessToken);
  // Moving the clock makes the time of receipt differ from the time at which the client was
  // created. A stamp taken too early, or from the real clock, would fail the equality checks
  // below.
  clock_->Advance(42s);
  const Auth::KelsumTokensData tokens = CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginKelsum,
                                                     workspaceId_, kelsumId_, workspace.accessToken);
  EXPECT_EQ(tokens.accessTokenTtlSeconds, 3600u);
  EXPECT_EQ(tokens.refreshTokenTtlSeconds, 86400u);
  EXPECT_EQ(tokens.receivedAt, clock_->SteadyNow()) << "received on the clock the tokens are measured with";
  EXPECT_EQ(tokens.receivedAtWallClock, clock_->SystemNow());

  // Marks the end of the logins, so that the table below covers only the refresh and the three
  // invalidations.
  const size_t before = service_.Requests().size();
  const Auth::KelsumTokensData renewed =
      CallExternal(0, client_, &Auth::WebServiceLoginClient::RefreshKelsumTokens, workspaceId_, tokens.refreshToken);
  EXPECT_NE(Plain(renewed.accessToken), Plain(tokens.accessToken));
  EXPECT_TRUE(service_.IsValidToken(Plain(renewed.accessToken)));
  // A refresh token works once: the renewed pair replaces it, and a caller has to keep the new
  // one.
  EXPECT_FALSE(service_.IsValidToken(Plain(tokens.refreshToken))) << "spent by the refresh";

  // The tokens are given up from the narrowest to the widest, and the expected table below lists
  // the requests in this same order.
  CallExternal(0, client_, &Auth::WebServiceLoginClient::InvalidateKelsumToken, workspaceId_, renewed.accessToken);
  CallExternal(0, client_, &Auth::WebServiceLoginClient::InvalidateWorkspaceToken, workspace.accessToken);
  CallExternal(0, client_, &Auth::WebServiceLoginClient::InvalidateUserToken, user.accessToken);
  for (const SecureString* token : {&renewed.accessToken, &workspace.accessToken, &user.accessToken}) {
    EXPECT_FALSE(service_.IsValidToken(Plain(*token)));
  }

  const std::vector<Request> requests = RequestsSince(before);
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    std::string method;
    std::string path;
    std::string body;
  };
  const std::string ws = "/api/workspaces/" + workspaceId_;
  const std::vector<Expected> expected = {
      {"POST", ws + "/kelsum-login/refresh", R"({"refreshToken":")" + Plain(tokens.refreshToken) + R"("})"},
      {"PUT", ws + "/kelsum-login/invalidate", R"({"accessToken":")" + Plain(renewed.accessToken) + R"("})"},
      {"PUT", "/api/workspace-login/invalidate", R"({"accessToken":")" + Plain(workspace.accessToken) + R"("})"},
      {"PUT", "/api/user-login/invalidate", R"({"accessToken":")" + Plain(user.accessToken) + R"("})"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(PathOf(requests[i]), expected[i].path);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_TRUE(requests[i].Values("Authorization").empty()) << "the token travels in the body only";
  }
}

TEST_F(WebServiceClientActorTest, LookUpsNameTheMemberThePrincipalWithItsGroupChainsAndTheAccount) {
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  const std::string inner = service_.AddGroup(workspaceId_);
  const std::string outer = service_.AddGroup(workspaceId_);
  // The member is put directly into inner, and inner into outer. The member thus reaches inner in
  // one step and outer in two, which is where the chain lengths 1 and 2 below come from.
  service_.AddToGroup(inner, member_.principalId);
  service_.AddToGroup(outer, inner);
  const Auth::WorkspaceLoginData workspace = LoginToWorkspace();
  const Auth::KelsumTokensData tokens = CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginKelsum,
                                                     workspaceId_, kelsumId_, workspace.accessToken);

  const Auth::WorkspaceMemberData member = CallExternal(
      0, client_, &Auth::WebServiceMemberClient::FetchWorkspaceMember, workspaceId_, workspace.accessToken);
  EXPECT_EQ(boost::uuids::to_string(member.memberId), member_.memberId);
  EXPECT_EQ(member.email, std::optional<std::string>(kEmail));
  EXPECT_EQ(member.workspaceId, workspaceId_);

  const Auth::CurrentPrincipal principal = CallExternal(
      0, client_, &Auth::WebServiceMemberClient::FetchCurrentPrincipal, workspaceId_, kelsumId_, tokens.accessToken);
  EXPECT_EQ(boost::uuids::to_string(principal.principalId), member_.principalId);
  EXPECT_TRUE(principal.isAdmin);
  // Both groups have to be reported, including outer, to which the member belongs only through
  // inner.
  ASSERT_EQ(principal.groupCryptos.size(), 2u);
  // Each chain opens step by step from the member's own key to its group's.
  for (const Auth::GroupCrypto& group : principal.groupCryptos) {
    const std::string id = boost::uuids::to_string(group.principalId);
    SCOPED_TRACE(id);
    EXPECT_EQ(group.keyChain.size(), id == inner ? 1u : 2u);
    std::shared_ptr<RSACryptoHelper> key =
        CreateRSACryptoHelperFromPrivateKey(service_.MemberPrivateKeyPem(member_.memberId), KelsumVersion{7});
    for (const std::string& entry : group.keyChain) {
      // Each opened key replaces the previous one and opens the next entry. For outer, the
      // member's key opens the key of inner, and that one opens the key of outer. Taking the
      // entries in another order would fail to decrypt.
      key = CreateRSACryptoHelperFromPrivateKey(Plain(WebCryptoHelper::DecryptPrivateKeyWithRsa(entry, key)),
                                                KelsumVersion{7});
    }
    // The second half of the exported pair is the private key, the one to compare with the PEM
    // text the service holds for the group.
    EXPECT_TRUE(SameKey(key->ExportKeyPair().second, service_.GroupPrivateKeyPem(id)));
  }

  const std::string bearer = account.token.substr(0, account.token.rfind(':'));
  const Auth::ServiceAccountData found =
      CallExternal(0, client_, &Auth::WebServiceMemberClient::FetchServiceAccount, Secure(bearer));
  EXPECT_EQ(found.id, account.id);
  EXPECT_EQ(found.workspaceId, workspaceId_);
  EXPECT_EQ(found.memberId, account.member.memberId);
  EXPECT_EQ(found.name, "builder");
}

TEST_F(WebServiceClientActorTest, AServiceAccountTokenIsSplitAtItsSecondColon) {
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  // None of these has a second colon, so the client cannot separate a bearer half from a secret.
  // In "a:b" the only colon belongs to the bearer half.
  for (const std::string& token : {std::string(), std::string("a"), std::string("a:"), std::string("a:b")}) {
    SCOPED_TRACE(token);
    ExpectFailure<InvalidArgumentException>(
        [&] { CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginServiceAccount, Secure(token)); },
        "Invalid service account token");
  }
  // This check stands before the well-formed tokens below, which do reach the service. Setting up
  // the fixture sends no requests, so the record is still empty.
  EXPECT_TRUE(service_.Requests().empty()) << "nothing was sent for them";
  struct Case {
    std::string token;
    std::string bearer;
  };
  // The split accepts an empty secret and keeps further colons in it; the
  // service then refuses the unknown bearer halves.
  for (const Case& c : std::vector<Case>{{"a:b:", "a:b"}, {"a:b:c:d", "a:b"}}) {
    SCOPED_TRACE(c.token);
    EXPECT_THROW(CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginServiceAccount, Secure(c.token)),
                 UnauthorizedException);
    EXPECT_EQ(service_.Requests().back().Values("Authorization"), std::vector<std::string>{"Bearer " + c.bearer});
  }
  // In a real token the secret contains no colon, so the last colon is also the second one, and
  // rfind finds the same cut as the client.
  const std::string secret = account.token.substr(account.token.rfind(':') + 1);
  const Auth::ServiceAccountLoginData login =
      CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginServiceAccount, Secure(account.token));
  EXPECT_EQ(login.workspaceId, workspaceId_);
  EXPECT_EQ(Plain(login.authToken), account.token.substr(0, account.token.rfind(':')));
  EXPECT_EQ(Plain(login.secret), secret);
  EXPECT_FALSE(login.encryptedServiceAccountKey.empty());
}

TEST_F(WebServiceClientActorTest, TheServiceAddressIsTheFetchersOnly) {
  EXPECT_EQ(CallExternal(0, client_, &Auth::WebServiceClientSettings::GetServiceUrl), service_.ServiceUrl());
  TestWeb::WebService other;
  // The added slash must not survive: the address read back below is the one without it, so paths
  // can be appended in a uniform way.
  CallExternal(0, client_, &Auth::WebServiceClientSettings::SetServiceUrl, other.ServiceUrl() + "/");
  EXPECT_EQ(CallExternal(0, client_, &Auth::WebServiceClientSettings::GetServiceUrl), other.ServiceUrl());
  EXPECT_THROW(
      CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword)),
      UnauthorizedException)
      << "the other service does not know the user";
  // The refusal came after the final login step, so even an unknown user goes through the whole
  // exchange. The zero for service_ shows that nothing still goes to the former address.
  EXPECT_EQ(other.Count(TestWeb::Route::kUserLoginFinal), 1u);
  EXPECT_EQ(service_.Count(TestWeb::Route::kUserLoginFinal), 0u);
  // With the address cleared, a login has to fail with an error of its own and must not fall back
  // to an earlier address.
  CallExternal(0, client_, &Auth::WebServiceClientSettings::SetServiceUrl, std::string());
  ExpectFailure<WebServiceNotAvailableException>(
      [&] {
        CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
      },
      "Unable to fetch from web service as uri is unavailable");
}

// The count of the user-key derivation comes from the service: a huge one
// is refused before any derivation (just past the top, so that a derivation
// that ran anyway fails the test instead of holding it), and the user sees
// wrong credentials.
TEST_F(WebServiceClientActorTest, AHugeKeyIterationCountIsRefusedAsWrongCredentials) {
  // A real login supplies a valid token, wrapped key and salt. The prepared answer differs from a
  // good one only in the iteration count, so the count alone explains the failure.
  const Auth::UserLoginData real =
      CallExternal(0, client_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
  Poco::JSON::Object answer;
  answer.set("accessToken", Plain(real.accessToken));
  answer.set("userEncryptedKey", real.encryptedUserKey);
  answer.set("userEncryptedKeySalt", real.encryptedUserKeySalt);
  answer.set("userEncryptedKeyIterations", 2100001);
  std::ostringstream text;
  answer.stringify(text);
  service_.AnswerNext(TestWeb::Route::kUserLoginFinal, 200, text.str());
  ExpectFailure<WrongCredentialsException>([&] { Link(kEmail, kPassword, "Team Space", "Projects"); },
                                           kWrongCredentials);
}

// A user whose key the service wrapped with a small count links like any
// other.
TEST_F(WebServiceClientActorTest, AUserKeyWrappedWithASmallCountLinks) {
  for (const int32_t iterations : {10000, 1}) {
    SCOPED_TRACE(iterations);
    TestWeb::Options options{clock_};
    options.keyIterations = iterations;
    // Each round has a separate service with its own CA, users and keys. The CA has to be trusted
    // and the client pointed at the new address before the link, as the client still refers to the
    // previous service.
    TestWeb::WebService older(options);
    TestWeb::WebService::TrustInProcess(older.CaFile());
    const std::string workspaceId = older.AddWorkspace("Team Space");
    older.AddUser(kEmail, kPassword);
    const TestWeb::Member member = older.AddMember(workspaceId, kEmail, true);
    const std::string kelsumId = older.AddKelsum(workspaceId, "Projects", "discovery.example:443", {"hub-a:7000"});
    CallExternal(0, client_, &Auth::WebServiceClientSettings::SetServiceUrl, older.ServiceUrl());
    const Auth::KelsumLinkParams link = Link(kEmail, kPassword, "Team Space", "Projects");
    // The keys are compared with those of this round's service. The fixture's service has a
    // workspace and kelsum of the same names but other keys, so a link made at the wrong one would
    // fail here.
    EXPECT_TRUE(SameKey(Base64Decode(Plain(link.privateKey)), older.MemberPrivateKeyPem(member.memberId)));
    EXPECT_EQ(Base64Decode(Plain(link.workspaceKey)), older.WorkspaceCommonKey(workspaceId));
    EXPECT_EQ(link.kelsumId, kelsumId);
  }
}

TEST_F(WebServiceClientActorTest, AnInterfaceItDoesNotServeIsNotImplemented) {
  // The client has a GetServiceUrl too, but under WebServiceClientSettings, and that one answers.
  // It is the interface a call belongs to that decides, not the name of the method.
  ExpectFailure<NotImplementedException>([&] { CallExternal(0, client_, &WebServiceFetcherBase::GetServiceUrl); },
                                         "This operation is not implemented.");
  EXPECT_TRUE(service_.Requests().empty());
}

// A refresh whose connection stood may have been carried out at the
// service (here it was: the refresh token is spent): the fetcher must not
// send it again through the next proxy when the answer times out, or the
// second refresh would spend a token that no longer exists. A look-up that
// times out the same way does go through the next proxy.
TEST_F(WebServiceClientActorTest, ATimedOutRefreshIsNotSentAgainThroughTheNextProxy) {
  DisplaySet display;
  TinyProxy proxy;
  // Without a listening proxy the first hop would fail to connect, and the test would no longer
  // cover a request that went out and got no answer.
  ASSERT_TRUE(proxy.Ready());
  ResolverApp app("PROXY 127.0.0.1:" + std::to_string(proxy.Port()) + "; DIRECT");
  // The short timeout keeps the waits for the held answers below to about a second for each
  // attempt.
  const ActorRef client = StartClient(app.Make(), 1000ms);
  // The tokens are issued at the service directly, so no login passes through this client and the
  // counts and proxy runs below belong to the two calls alone.
  const TestWeb::KelsumTokens tokens = service_.IssueKelsumTokens(workspaceId_, kelsumId_, member_.memberId);

  // Holding the answer lets the service carry out the request while the client sees only a
  // timeout, so the caller cannot tell from its exception whether the refresh took place.
  service_.HoldAnswers(TestWeb::Route::kKelsumRefresh);
  EXPECT_THROW(CallExternal(0, client, &Auth::WebServiceLoginClient::RefreshKelsumTokens, workspaceId_,
                            Secure(tokens.refreshToken)),
               IoException);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u) << "sent once, through the proxy";
  EXPECT_FALSE(service_.IsValidToken(tokens.refreshToken)) << "the refresh took effect at the service";
  EXPECT_EQ(app.Runs(), 0u) << "no move to the next proxy";
  service_.ReleaseAnswers(TestWeb::Route::kKelsumRefresh);

  service_.HoldAnswers(TestWeb::Route::kCurrentPrincipal);
  EXPECT_THROW(CallExternal(0, client, &Auth::WebServiceMemberClient::FetchCurrentPrincipal, workspaceId_, kelsumId_,
                            Secure(tokens.accessToken)),
               IoException);
  // A look-up changes nothing at the service, so repeating it is harmless. The check is a lower
  // bound because the exact number of attempts is not fixed here.
  EXPECT_GE(service_.Count(TestWeb::Route::kCurrentPrincipal), 2u) << "sent again past the proxy";
  EXPECT_GE(app.Runs(), 1u);
  service_.ReleaseAnswers(TestWeb::Route::kCurrentPrincipal);
}

TEST_F(WebServiceClientActorTest, NoSecretReachesALogLine) {
  // The captures start before the first call, so the lines written during the successful links are
  // covered as well as those of the failures.
  LogCapture root("");
  LogCapture fetcher("WebServiceFetcher");
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  const Auth::KelsumLinkParams user = Link(kEmail, kPassword, "Team Space", "Projects");
  const Auth::KelsumLinkParams robot = Link("", account.token, "", "Projects");
  // Failures log their requests.
  EXPECT_THROW(Link(kEmail, "wrong secret pw", "Team Space", "Projects"), UnauthorizedException);
  // The injected 500 makes the fetcher log a request whose body holds a refresh token, the most
  // likely place for a secret to slip into a line.
  service_.FailNext(TestWeb::Route::kKelsumRefresh, 500);
  EXPECT_THROW(CallExternal(0, client_, &Auth::WebServiceLoginClient::RefreshKelsumTokens, workspaceId_,
                            Secure("refresh-secret-1")),
               HttpException);
  const std::string secret = account.token.substr(account.token.rfind(':') + 1);
  // The list covers what callers pass in and what the service hands back. Of the private key only
  // the first 40 characters are searched for, so a line that holds a shortened key would be found
  // too.
  const std::vector<std::string> secrets = {kPassword,
                                            "wrong secret pw",
                                            "refresh-secret-1",
                                            secret,
                                            Plain(user.workspaceToken),
                                            Plain(user.privateKey).substr(0, 40),
                                            Plain(user.workspaceKey),
                                            Plain(robot.workspaceToken)};
  // Without any captured line the search below would pass with nothing to look at, so this guards
  // against an empty result counting as success.
  ASSERT_GT(fetcher.Lines().size(), 0u) << "the failures were logged";
  for (const LogCapture* capture : {&root, &fetcher}) {
    for (const std::string& text : secrets) {
      EXPECT_EQ(capture->Count(text), 0) << text << " in " << capture->Joined();
    }
  }
}

}  // namespace
