// The identity service over the real web-service client and fetcher against
// the web service for tests on 127.0.0.1 (HTTPS, test CA): logins with a
// user's and a service account's link credentials, the principal keys they
// open, the workspace token's signature and claims, the refresh of the group
// keys on the tick and its observers, and the refusals before a login.
#include "FileSystem/Auth/UserSession/IdServiceActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "CrashChild.h"
#include "Crypto/RSACryptoHelper.h"
#include "ScopedDebugPoints.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Platform/Base64.h"
#include "Platform/Termination.h"
#include "ServiceTestSupport.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using service_test::Inbox;

constexpr char kEmail[] = "ann.lee@example.com";
constexpr char kPassword[] = "correct horse battery";
constexpr char kWrongCredentials[] = "Hmm, that didn't work. Please check your username / password.";
constexpr char kIntervalPoint[] = "IdServiceActor.PrincipalCryptoRefreshInterval";
constexpr char kLimitPoint[] = "IdServiceActor.CryptoUnauthorizedCounter";
constexpr char kCaseVariable[] = "ORVIK_ID_SERVICE_CASE";

SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }
boost::uuids::uuid Uuid(const std::string& text) { return boost::lexical_cast<boost::uuids::uuid>(text); }
std::string Text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

std::string PublicPemOf(const std::string& privatePem) {
  return CreateRSACryptoHelperFromPrivateKey(privatePem, KelsumVersion{7})->ExportKeyPair().first;
}

// The public half of a crypto object of the identity service's map.
std::string PublicPemOf(const std::shared_ptr<RSACryptoBase>& key) {
  const auto helper = std::dynamic_pointer_cast<RSACryptoHelper>(key);
  return helper ? helper->ExportKeyPair().first : std::string();
}

std::set<std::string> IdsOf(const PrincipalCryptoMap& map) {
  std::set<std::string> ids;
  for (const auto& [id, key] : map) {
    ids.insert(Text(id));
  }
  return ids;
}

// An observer of the principal keys: every map it is told, in order.
class KeyObserver final : public CallableActor<Auth::CryptoChangeObserver> {
 public:
  explicit KeyObserver(std::shared_ptr<Inbox<PrincipalCryptoMap>> seen) : seen_(std::move(seen)) {}
  void OnCryptoChanged(const PrincipalCryptoMap& cryptos) override { seen_->Add(cryptos); }

 private:
  std::shared_ptr<Inbox<PrincipalCryptoMap>> seen_;
};

class IdServiceActorTest : public ::testing::Test {
 protected:
  IdServiceActorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    workspaceId_ = service_.AddWorkspace("Team Space");
    userId_ = service_.AddUser(kEmail, kPassword);
    member_ = service_.AddMember(workspaceId_, kEmail);
    kelsumId_ = service_.AddKelsum(workspaceId_, "Projects", "discovery.example:443", {"hub-a:7000"});
    linkClient_ = StartClient(service_.ServiceUrl());
  }
  // The identity services stop first, as their owner stops them: their last
  // act, the token's invalidation, needs the client and the fetcher.
  ~IdServiceActorTest() override {
    for (const ActorRef& id : ids_) {
      system_.StopActor(id, test_support::kDeadline);
    }
    system_.Stop(test_support::kDeadline);
  }

  // A web-service client over a fetcher of its own, at `address` (empty:
  // none known yet).
  ActorRef StartClient(const std::string& address) {
    const std::string suffix = std::to_string(++started_);
    idFetcher_ = system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcherActor" + suffix, [address] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    const ActorRef fetcher = idFetcher_;
    return system_.CreateActorOf(
        system_.GetDispatcher(), "WebServiceClientActor" + suffix,
        [fetcher, clock = clock_] { return new Auth::WebServiceClientActor(fetcher, clock); });
  }

  // The name the next StartIdService gives its actor. A test that captures
  // the service's lines makes the capture before the start: the service logs
  // from its own thread as it starts.
  std::string NextIdService() const { return "IdServiceActor" + std::to_string(started_ + 1); }

  // The identity service over a client that knows no address yet, with the
  // service's token key unless `withKey` is false.
  ActorRef StartIdService(bool withKey = true) {
    const std::string name = NextIdService();
    const ActorRef client = StartClient("");
    Auth::IdServiceOptions options;
    if (withKey) {
      options.workspaceTokenKey = test_support::TestKelsumTokenPublicKey();
    }
    options.time = clock_;
    id_ = system_.CreateActorOf(system_.GetDispatcher(), name,
                                [client, options] { return new Auth::IdServiceActor(client, options); });
    idClient_ = client;
    ids_.push_back(id_);
    return id_;
  }

  // The credentials a link of `login` with `secret` gives the daemon.
  Auth::CryptoCredentials LinkCredentials(const std::string& login, const std::string& secret) {
    const Auth::KelsumLinkParams link =
        CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, login, Secure(secret),
                     std::string("Team Space"), std::string("Projects"));
    Auth::CryptoCredentials credentials;
    credentials.privateKey = Secure(Base64Decode(Plain(link.privateKey)));
    credentials.kelsumKey = Secure(Base64Decode(Plain(link.workspaceKey)));
    credentials.token = link.workspaceToken;
    credentials.kelsumId = link.kelsumId;
    credentials.webServiceUrl = link.webServiceUrl;
    return credentials;
  }

  Auth::CryptoCredentials UserCredentials() { return LinkCredentials(kEmail, kPassword); }

  // A workspace token of the user's claims with `claims` changed (a null
  // value removes one), signed with `signingKey`.
  SecureString CraftedToken(const std::function<void(Poco::JSON::Object&)>& change,
                            const SecureString& signingKey = test_support::TestKelsumTokenPrivateKey()) {
    Poco::JSON::Object claims;
    claims.set("iss", service_.ServiceUrl());
    claims.set("workspaceId", workspaceId_);
    claims.set("principalId", member_.principalId);
    claims.set("userId", userId_);
    claims.set("email", std::string(kEmail));
    claims.set("iat", 1800000000);
    change(claims);
    std::ostringstream text;
    claims.stringify(text);
    return test_support::SignTokenParts(R"({"alg":"PS256","typ":"JWT"})", text.str(), signingKey);
  }

  void Login(const Auth::CryptoCredentials& credentials) {
    CallExternal(0, id_, &Auth::KelsumLoginControl::LoginWithCredentials, credentials);
  }

  PrincipalCryptoMap Keys() { return CallExternal(0, id_, &Auth::IdService::GetPrincipalCryptos); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  ActorSystem system_;
  ActorRef linkClient_;
  ActorRef idFetcher_;
  ActorRef idClient_;
  ActorRef id_;
  std::vector<ActorRef> ids_;
  int started_ = 0;
  std::string workspaceId_;
  std::string userId_;
  TestWeb::Member member_;
  std::string kelsumId_;
};

TEST_F(IdServiceActorTest, BeforeALoginTheServiceAnswersEmptyOrRefusesAndSendsNothing) {
  StartIdService();
  const size_t requests = service_.Requests().size();
  const Auth::LoginEnvironmentData environment = CallExternal(0, id_, &Auth::IdService::GetLoginEnvironment);
  EXPECT_TRUE(environment.principalId.is_nil());
  EXPECT_EQ(environment.email + environment.workspaceId + environment.kelsumId, "");
  EXPECT_FALSE(environment.isAdmin || environment.userId || environment.serviceAccountId);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(CallExternal(0, id_, &Auth::IdService::GetAdminGroupCrypto), nullptr);

  EXPECT_EQ(
      ThrownBy<WrongCredentialsException>([&] { CallExternal(0, id_, &Auth::IdService::GetConfigCrypto); }).message,
      kWrongCredentials);
  EXPECT_EQ(
      ThrownBy<WrongCredentialsException>([&] { CallExternal(0, id_, &Auth::IdService::GetUserCrypto); }).message,
      kWrongCredentials);
  EXPECT_EQ(ThrownBy<InvalidSessionException>([&] {
              CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
            }).message,
            "No active session");
  EXPECT_EQ(ThrownBy<UnauthorizedException>([&] {
              CallExternal(0, id_, &Auth::IdGuard::VerifyAndGetCurrentMember, Secure("some workspace token"));
            }).message,
            "You must link to the kelsum first");
  EXPECT_EQ(service_.Requests().size(), requests) << "nothing reached the web service";
}

TEST_F(IdServiceActorTest, AUsersLinkLogsInAtTheSignedIssuerAndOpensTheUsersAndItsGroupsKeys) {
  const std::string inner = service_.AddGroup(workspaceId_);
  const std::string outer = service_.AddGroup(workspaceId_);
  const std::string foreign = service_.AddGroup(workspaceId_);
  service_.AddToGroup(inner, member_.principalId);
  service_.AddToGroup(outer, inner);
  const Auth::CryptoCredentials credentials = UserCredentials();
  ASSERT_FALSE(credentials.webServiceUrl.has_value());
  StartIdService();
  Login(credentials);

  EXPECT_EQ(CallExternal(0, idFetcher_, &WebServiceFetcherBase::GetServiceUrl), service_.ServiceUrl())
      << "the client was pointed at the token's issuer";
  const Auth::LoginEnvironmentData environment = CallExternal(0, id_, &Auth::IdService::GetLoginEnvironment);
  EXPECT_EQ(Text(environment.principalId), member_.principalId);
  EXPECT_EQ(environment.email, kEmail);
  EXPECT_EQ(environment.workspaceId, workspaceId_);
  EXPECT_EQ(environment.kelsumId, kelsumId_);
  EXPECT_EQ(environment.userId, std::optional<boost::uuids::uuid>(Uuid(userId_)));
  EXPECT_FALSE(environment.serviceAccountId.has_value());
  EXPECT_FALSE(environment.isAdmin);

  // The user's own key and the key at the end of each group's chain; none
  // for the group the user is not in.
  const PrincipalCryptoMap keys = Keys();
  EXPECT_EQ(IdsOf(keys), (std::set<std::string>{member_.principalId, inner, outer}));
  const std::string memberPem = service_.MemberPrivateKeyPem(member_.memberId);
  EXPECT_EQ(PublicPemOf(keys.at(Uuid(member_.principalId))), PublicPemOf(memberPem));
  EXPECT_EQ(PublicPemOf(keys.at(Uuid(inner))), PublicPemOf(service_.GroupPrivateKeyPem(inner)));
  EXPECT_EQ(PublicPemOf(keys.at(Uuid(outer))), PublicPemOf(service_.GroupPrivateKeyPem(outer)));
  EXPECT_EQ(keys.count(Uuid(foreign)), 0u);
  EXPECT_EQ(CallExternal(0, id_, &Auth::IdService::GetAdminGroupCrypto), nullptr) << "no member of the admin group";

  const std::shared_ptr<RSACryptoHelper> userKey = CallExternal(0, id_, &Auth::IdService::GetUserCrypto);
  EXPECT_EQ(userKey->ExportKeyPair().first, PublicPemOf(memberPem));
  const auto config =
      std::dynamic_pointer_cast<Auth::UserCryptoConfig>(CallExternal(0, id_, &Auth::IdService::GetConfigCrypto));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(Plain(config->GetKelsumKey()), Plain(credentials.kelsumKey));
  EXPECT_EQ(config->ExportUserKeyPair().first, PublicPemOf(memberPem));

  // The kelsum token is the web service's, for this kelsum, as the hub
  // checks it.
  const SecureString token = CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  EXPECT_TRUE(service_.IsValidToken(Plain(token)));
  const test_support::KelsumTokenVerdict verdict =
      test_support::KelsumTokenCheck(test_support::TestKelsumTokenPublicKey(), clock_)
          .Check(Plain(token), kelsumId_);
  EXPECT_TRUE(verdict.Accepted()) << test_support::ToString(verdict.refusal);
  EXPECT_EQ(verdict.claims.principalId, member_.principalId);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumLogin), 1u);
  EXPECT_EQ(service_.Count(TestWeb::Route::kCurrentPrincipal), 1u) << "the login's own refresh";
}

TEST_F(IdServiceActorTest, AServiceAccountsLinkLogsInAtTheConfiguredAddressAsItsMember) {
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  const std::string group = service_.AddGroup(workspaceId_);
  service_.AddToGroup(group, account.member.principalId);
  Auth::CryptoCredentials credentials = LinkCredentials("", account.token);
  const Auth::CryptoCredentials user = UserCredentials();
  StartIdService();

  // No address: the service-account token names none.
  const size_t requests = service_.Requests().size();
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { Login(credentials); }).message,
            "webServiceUrl is required for service account authentication");
  EXPECT_EQ(service_.Requests().size(), requests);

  credentials.webServiceUrl = service_.ServiceUrl();
  Login(credentials);
  EXPECT_EQ(CallExternal(0, idFetcher_, &WebServiceFetcherBase::GetServiceUrl), service_.ServiceUrl());
  const Auth::LoginEnvironmentData environment = CallExternal(0, id_, &Auth::IdService::GetLoginEnvironment);
  EXPECT_EQ(environment.email, "builder");
  EXPECT_EQ(Text(environment.principalId), account.member.memberId);
  EXPECT_EQ(environment.serviceAccountId, std::optional<boost::uuids::uuid>(Uuid(account.id)));
  EXPECT_FALSE(environment.userId.has_value());
  EXPECT_EQ(environment.workspaceId, workspaceId_);

  const PrincipalCryptoMap keys = Keys();
  EXPECT_EQ(IdsOf(keys), (std::set<std::string>{account.member.memberId, group}));
  EXPECT_EQ(PublicPemOf(keys.at(Uuid(account.member.memberId))),
            PublicPemOf(service_.MemberPrivateKeyPem(account.member.memberId)));
  EXPECT_EQ(PublicPemOf(keys.at(Uuid(group))), PublicPemOf(service_.GroupPrivateKeyPem(group)));

  // The account's own workspace token passes the guard; the user's does not.
  const Auth::KelsumMemberData member =
      CallExternal(0, id_, &Auth::IdGuard::VerifyAndGetCurrentMember, credentials.token);
  EXPECT_EQ(Text(member.memberId), account.member.memberId);
  EXPECT_EQ(member.workspaceId, workspaceId_);
  EXPECT_FALSE(member.email.has_value());
  EXPECT_FALSE(member.isAdmin);
  EXPECT_EQ(ThrownBy<UnauthorizedException>([&] {
              CallExternal(0, id_, &Auth::IdGuard::VerifyAndGetCurrentMember, user.token);
            }).message,
            "Invalid workspace token");
}

// What a login makes of workspace tokens it must not believe, or whose
// claims are incomplete. Nothing reaches any web service before the claims
// are read; a forged issuer is never called.
TEST_F(IdServiceActorTest, AWorkspaceTokenIsBelievedOnlyWhenSignedAndWithItsClaims) {
  TestWeb::WebService impostor(TestWeb::Options{clock_});
  const SecureString otherKey = Secure(RSACryptoHelper(KelsumVersion{7}).ExportKeyPair().second);
  const Auth::CryptoCredentials base = UserCredentials();
  std::string tampered = Plain(base.token);
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::function<void(Auth::CryptoCredentials&)> prepare;
    bool withKey;
    std::string failure;  // "wrong": WrongCredentialsException; "argument": InvalidArgumentException;
                          // "unauthorized": refused by the web service after the claims; "poco"
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"issuer signed by another key",
       [&](Auth::CryptoCredentials& c) {
         c.token =
             CraftedToken([&](Poco::JSON::Object& claims) { claims.set("iss", impostor.ServiceUrl()); }, otherKey);
       },
       true, "wrong", "Workspace token is not signed by the web service",
       "Workspace token is not signed by the web service"},
      {"tampered signature", [&](Auth::CryptoCredentials& c) { c.token = Secure(tampered); }, true, "wrong",
       "Workspace token is not signed by the web service", "Workspace token is not signed by the web service"},
      {"another algorithm",
       [&](Auth::CryptoCredentials& c) {
         std::string text = Plain(base.token);
         const std::string header = Base64UrlEncode(MemRange(std::string(R"({"alg":"none"})").data(), 14));
         c.token = Secure(header + text.substr(text.find('.')));
       },
       true, "wrong", "Workspace token is not signed by the web service",
       "Workspace token is not signed by the web service"},
      {"no key, no configured address", [](Auth::CryptoCredentials&) {}, false, "argument",
       "webServiceUrl is required when the workspace token's signature cannot be checked", ""},
      {"no key, issuer differs from the configured address",
       [&](Auth::CryptoCredentials& c) {
         c.token =
             CraftedToken([&](Poco::JSON::Object& claims) { claims.set("iss", impostor.ServiceUrl()); }, otherKey);
         c.webServiceUrl = service_.ServiceUrl();
       },
       false, "argument", "webServiceUrl from token and passed argument mismatch", ""},
      {"issuer differs from the configured address",
       [&](Auth::CryptoCredentials& c) { c.webServiceUrl = service_.ServiceUrl() + "/"; }, true, "argument",
       "webServiceUrl from token and passed argument mismatch", ""},
      {"no token form, no address", [](Auth::CryptoCredentials& c) { c.token = Secure("prefix:account:secret"); },
       true, "argument", "webServiceUrl is required for service account authentication", ""},
      {"no workspace id",
       [&](Auth::CryptoCredentials& c) {
         c.token = CraftedToken([](Poco::JSON::Object& claims) { claims.remove("workspaceId"); });
       },
       true, "wrong", kWrongCredentials, "Unable to parse workspaceId from token"},
      {"principal id no UUID",
       [&](Auth::CryptoCredentials& c) {
         c.token = CraftedToken([](Poco::JSON::Object& claims) { claims.set("principalId", "not-a-uuid"); });
       },
       true, "wrong", kWrongCredentials, "Invalid principalId supplied in token"},
      {"no issuer",
       [&](Auth::CryptoCredentials& c) {
         c.token = CraftedToken([](Poco::JSON::Object& claims) { claims.remove("iss"); });
       },
       true, "wrong", kWrongCredentials, "Web service url is missing in token: "},
      {"no e-mail",
       [&](Auth::CryptoCredentials& c) {
         c.token = CraftedToken([](Poco::JSON::Object& claims) { claims.remove("email"); });
       },
       true, "poco", "Can not convert empty value.", ""},
      // The claims hold; the service, which never issued this token, refuses
      // the kelsum login.
      {"no user id",
       [&](Auth::CryptoCredentials& c) {
         c.token = CraftedToken([](Poco::JSON::Object& claims) { claims.remove("userId"); });
       },
       true, "unauthorized", "", "Unable to parse userId from token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(NextIdService());
    StartIdService(c.withKey);
    Auth::CryptoCredentials credentials = base;
    c.prepare(credentials);
    const size_t requests = service_.Requests().size();
    if (c.failure == "wrong") {
      EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] { Login(credentials); }).message, c.text);
    } else if (c.failure == "argument") {
      EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { Login(credentials); }).message, c.text);
    } else if (c.failure == "poco") {
      // The JSON library's own error, its text in message() (what() names the class).
      try {
        Login(credentials);
        ADD_FAILURE() << "no failure";
      } catch (const Poco::InvalidAccessException& e) {
        EXPECT_EQ(e.message(), c.text);
      }
    } else {
      ThrownBy<UnauthorizedException>([&] { Login(credentials); });
    }
    if (c.failure != "unauthorized") {
      EXPECT_EQ(service_.Requests().size(), requests) << "nothing was sent";
    }
    EXPECT_TRUE(impostor.Requests().empty()) << "the forged issuer was never called";
    if (!c.logged.empty()) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.Joined();
    }
    EXPECT_EQ(ThrownBy<InvalidSessionException>([&] {
                CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
              }).message,
              "No active session")
        << "not logged in";
    // No part of the token reached a log line.
    for (const auto& [priority, line] : log.Lines()) {
      const std::string token = Plain(credentials.token);
      EXPECT_EQ(line.find(token.substr(token.rfind('.') + 1)), std::string::npos) << line;
    }
  }

  // Without a key the configured address is what the login goes to.
  StartIdService(false);
  Auth::CryptoCredentials configured = base;
  configured.webServiceUrl = service_.ServiceUrl();
  Login(configured);
  EXPECT_EQ(CallExternal(0, idFetcher_, &WebServiceFetcherBase::GetServiceUrl), service_.ServiceUrl());
}

TEST_F(IdServiceActorTest, GroupKeysFollowTheTickAndObserversAreToldOfEachChange) {
  const ScopedDebugPoints shortTicks({kIntervalPoint});
  StartIdService();
  Login(UserCredentials());
  auto seenA = std::make_shared<Inbox<PrincipalCryptoMap>>();
  auto seenB = std::make_shared<Inbox<PrincipalCryptoMap>>();
  const ActorRef a =
      system_.CreateActorOf(system_.GetDispatcher(), "ObserverA", [seenA] { return new KeyObserver(seenA); });
  const ActorRef b =
      system_.CreateActorOf(system_.GetDispatcher(), "ObserverB", [seenB] { return new KeyObserver(seenB); });
  const ActorRef gone =
      system_.CreateActorOf(system_.GetDispatcher(), "ObserverGone", [seenB] { return new KeyObserver(seenB); });
  for (const ActorRef& observer : {a, a, b, gone}) {
    CallExternal(0, id_, &Auth::CryptoChangeObservable::AddCryptoChangeObserver, observer);
  }
  CallExternal(0, id_, &Auth::CryptoChangeObservable::RemoveCryptoChangeObserver, gone);
  CallExternal(0, id_, &Auth::CryptoChangeObservable::RemoveCryptoChangeObserver, linkClient_);

  const std::string group = service_.AddGroup(workspaceId_);
  service_.AddToGroup(group, member_.principalId);
  ASSERT_TRUE(seenA->WaitFor(1));
  ASSERT_TRUE(seenB->WaitFor(1));
  EXPECT_EQ(IdsOf(seenA->At(0)), (std::set<std::string>{member_.principalId, group}));
  EXPECT_EQ(PublicPemOf(seenA->At(0).at(Uuid(group))), PublicPemOf(service_.GroupPrivateKeyPem(group)));
  EXPECT_EQ(IdsOf(Keys()), IdsOf(seenA->At(0)));
  // The observers share the service's key objects.
  EXPECT_EQ(seenB->At(0).at(Uuid(group)), Keys().at(Uuid(group)));

  service_.RemoveFromGroup(group, member_.principalId);
  ASSERT_TRUE(seenA->WaitFor(2));
  ASSERT_TRUE(seenB->WaitFor(2));
  EXPECT_EQ(IdsOf(seenA->At(1)), (std::set<std::string>{member_.principalId})) << "the user's own key stays";
  EXPECT_EQ(IdsOf(Keys()), IdsOf(seenA->At(1)));
  // Each change reached each registered reference once: the second change
  // came after every answer to the first.
  EXPECT_EQ(seenA->Size(), 2u);
  EXPECT_EQ(seenB->Size(), 2u) << "the removed observer was told nothing";
}

// The refresh over answers the test writes (the web service hands them out
// instead of its own, once each), one tick per step, driven by the test.
TEST_F(IdServiceActorTest, ARefreshKeepsKnownKeysDropsLeftGroupsAndTriesUnopenedChainsAgain) {
  const std::string group = service_.AddGroup(workspaceId_);
  service_.AddToGroup(group, member_.principalId);
  LogCapture log(NextIdService());
  StartIdService();
  Login(UserCredentials());
  auto seen = std::make_shared<Inbox<PrincipalCryptoMap>>();
  const ActorRef observer =
      system_.CreateActorOf(system_.GetDispatcher(), "Observer", [seen] { return new KeyObserver(seen); });
  CallExternal(0, id_, &Auth::CryptoChangeObservable::AddCryptoChangeObserver, observer);
  const SecureString token = CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  const Auth::CurrentPrincipal real = CallExternal(
      0, linkClient_, &Auth::WebServiceMemberClient::FetchCurrentPrincipal, workspaceId_, kelsumId_, token);
  ASSERT_EQ(real.groupCryptos.size(), 1u);
  const std::vector<std::string> groupChain = real.groupCryptos[0].keyChain;
  const std::string unopenable = Base64EncodeSingleLine(MemRange(std::string(256, 'x').data(), 256));
  const std::string emptyGroup = "0f0f0f0f-0000-4000-8000-000000000001";
  const std::string badGroup = "0f0f0f0f-0000-4000-8000-000000000002";

  const auto answer = [&](const std::vector<std::pair<std::string, std::vector<std::string>>>& groups, bool admin) {
    Poco::JSON::Object body;
    body.set("principalId", member_.principalId);
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto& [id, chain] : groups) {
      Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
      entry->set("principalId", id);
      Poco::JSON::Array::Ptr links = new Poco::JSON::Array;
      for (const std::string& link : chain) {
        links->add(link);
      }
      entry->set("keyChain", links);
      list->add(entry);
    }
    body.set("groupCryptos", list);
    body.set("isAdmin", admin);
    std::ostringstream text;
    body.stringify(text);
    service_.AnswerNext(TestWeb::Route::kCurrentPrincipal, 200, text.str());
  };
  const auto tick = [&] { CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1}); };
  const auto environment = [&] { return CallExternal(0, id_, &Auth::IdService::GetLoginEnvironment); };

  // The same groups: nothing changes, nobody is told (the first map an
  // observer gets below is the next step's).
  tick();
  const std::shared_ptr<RSACryptoBase> groupKey = Keys().at(Uuid(group));

  // The admin group's key (here the end of the group's own chain), and a
  // group without a chain, which gets no key and no message.
  answer({{group, groupChain}, {Auth::kAdminGroupId, groupChain}, {emptyGroup, {}}}, true);
  tick();
  ASSERT_TRUE(seen->WaitFor(1));
  EXPECT_EQ(IdsOf(seen->At(0)), (std::set<std::string>{member_.principalId, group, Auth::kAdminGroupId}));
  EXPECT_EQ(Keys().at(Uuid(group)), groupKey) << "a known key is kept, not rebuilt";
  EXPECT_EQ(PublicPemOf(CallExternal(0, id_, &Auth::IdService::GetAdminGroupCrypto)),
            PublicPemOf(service_.GroupPrivateKeyPem(group)));
  EXPECT_TRUE(environment().isAdmin);
  EXPECT_EQ(log.Count(emptyGroup), 0);

  // Every group left but one whose chain does not open: the keys go, the
  // user's own stays, the chain is tried on every refresh.
  for (int round = 1; round <= 2; ++round) {
    answer({{badGroup, {unopenable}}}, false);
    tick();
    EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Unable to decrypt group key for " + badGroup + " "), round);
  }
  ASSERT_TRUE(seen->WaitFor(2));
  EXPECT_EQ(IdsOf(seen->At(1)), (std::set<std::string>{member_.principalId}));
  EXPECT_EQ(IdsOf(Keys()), (std::set<std::string>{member_.principalId}));
  EXPECT_FALSE(environment().isAdmin);
  EXPECT_EQ(CallExternal(0, id_, &Auth::IdService::GetAdminGroupCrypto), nullptr);

  // An admin chain that does not open fails the tick as a whole.
  answer({{Auth::kAdminGroupId, {unopenable}}}, true);
  tick();
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Unable to decrypt admin key: "), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, std::string("Crypto fetch failed: ") + kWrongCredentials), 1)
      << log.Joined();

  // A login whose own refresh meets it fails with the standard text.
  answer({{Auth::kAdminGroupId, {unopenable}}}, true);
  EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] { Login(UserCredentials()); }).message, kWrongCredentials);
  EXPECT_EQ(seen->Size(), 2u);
  for (const auto& [priority, line] : log.Lines()) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
  }
}

TEST_F(IdServiceActorTest, ASecondLoginReplacesTheTokensAndEndsTheFirstLoginsRefreshChain) {
  StartIdService();
  Login(UserCredentials());
  const SecureString first = CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  Login(UserCredentials());
  const SecureString second = CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  EXPECT_NE(Plain(first), Plain(second));
  EXPECT_TRUE(service_.IsValidToken(Plain(second)));

  // The ticks of the first login's chain (generation 1) do nothing; those of
  // the newest (generation 2) refresh.
  const size_t refreshes = service_.Count(TestWeb::Route::kCurrentPrincipal);
  CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1});
  EXPECT_EQ(service_.Count(TestWeb::Route::kCurrentPrincipal), refreshes) << "the first chain ended";
  CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{2});
  EXPECT_EQ(service_.Count(TestWeb::Route::kCurrentPrincipal), refreshes + 1);

  // A failed login leaves the newest chain ticking.
  Auth::CryptoCredentials refused = UserCredentials();
  refused.kelsumId = "00000000-0000-0000-0000-00000000beef";
  ThrownBy<std::exception>([&] { Login(refused); });
  CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{2});
  EXPECT_EQ(service_.Count(TestWeb::Route::kCurrentPrincipal), refreshes + 2);
}

TEST_F(IdServiceActorTest, AStoppedServiceInvalidatesItsKelsumToken) {
  StartIdService();
  Login(UserCredentials());
  const SecureString token = CallExternal(0, id_, &Auth::KelsumLoginControl::GetActiveKelsumToken);
  ASSERT_TRUE(service_.IsValidToken(Plain(token)));
  system_.StopActor(id_, test_support::kDeadline);
  ids_.clear();
  EXPECT_FALSE(service_.IsValidToken(Plain(token)));
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumInvalidate), 1u);
}

TEST_F(IdServiceActorTest, AGroupChainTheUsersKeyDoesNotOpenIsLeftOutWithAWarning) {
  // Another member's key opens the login but no chain of this member.
  service_.AddUser("bob@example.com", "bobs password");
  const TestWeb::Member other = service_.AddMember(workspaceId_, "bob@example.com");
  const std::string group = service_.AddGroup(workspaceId_);
  service_.AddToGroup(group, member_.principalId);
  Auth::CryptoCredentials credentials = UserCredentials();
  credentials.privateKey = Secure(service_.MemberPrivateKeyPem(other.memberId));
  LogCapture log(NextIdService());
  StartIdService();
  Login(credentials);
  EXPECT_EQ(IdsOf(Keys()), (std::set<std::string>{member_.principalId}));
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Unable to decrypt group key for " + group + " "), 1)
      << log.Joined();
  for (const auto& [priority, line] : log.Lines()) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
  }
}

// The link that yields the credentials refuses a huge iteration count
// before deriving anything, as wrong credentials: a fake final answer of the
// user login carries one, with the real user token so that the link reaches
// the derivation.
TEST_F(IdServiceActorTest, TheLinksUserKeyDerivationRefusesAHugeCount) {
  const Auth::UserLoginData user =
      CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::LoginUser, std::string(kEmail), Secure(kPassword));
  Poco::JSON::Object answer;
  answer.set("accessToken", Plain(user.accessToken));
  answer.set("userEncryptedKey", user.encryptedUserKey);
  answer.set("userEncryptedKeySalt", user.encryptedUserKeySalt);
  answer.set("userEncryptedKeyIterations", 2100001);
  std::ostringstream body;
  answer.stringify(body);
  service_.AnswerNext(TestWeb::Route::kUserLoginFinal, 200, body.str());
  EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] { LinkCredentials(kEmail, kPassword); }).message,
            kWrongCredentials);
}

// The child: logs in, then has the web service refuse current-principal
// requests as unauthorized as the case in the environment says, and drives
// the refresh chain's ticks itself, one call each. Reports 1 once logged in,
// 2 and 3 after ticks whose warnings give 2 and 1 retries left, 4 after a
// tick that succeeded, 100 when it is done without a termination; a
// requested termination ends it by SIGTERM. The chain's own ticks come only
// every 20 seconds.
TEST_F(IdServiceActorTest, DISABLED_CrashChildIsRefusedItsRefreshes) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the termination tests";
  }
  const std::string which = std::getenv(kCaseVariable) == nullptr ? "" : std::getenv(kCaseVariable);
  std::optional<ScopedDebugPoints> limitPoint;
  if (which == "limit-point") {
    limitPoint.emplace(std::vector<std::string>{kLimitPoint});
  }
  LogCapture log(NextIdService());
  StartIdService();
  Login(UserCredentials());
  test_support::ReportCrashChildProgress(1);
  // The warnings and the success line are written before the tick's call
  // returns: a tick reports `report` when it wrote one more line holding
  // `expected`.
  const auto tick = [&](const std::string& expected, uint32_t report) {
    const int before = log.Count(expected);
    CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1});
    if (log.Count(expected) == before + 1) {
      test_support::ReportCrashChildProgress(report);
    }
  };
  constexpr char kTwoLeft[] = "Retrying after 20 seconds. Number of retries left: 2";
  constexpr char kOneLeft[] = "Retrying after 20 seconds. Number of retries left: 1";
  constexpr char kRefreshed[] = "Principal crypto refreshed";
  if (which == "reset") {
    // Two refusals, a success, two refusals, a success.
    for (int round = 0; round < 2; ++round) {
      service_.FailNext(TestWeb::Route::kCurrentPrincipal, 401, 2);
      tick(kTwoLeft, 2);
      tick(kOneLeft, 3);
      tick(kRefreshed, 4);
    }
    if (GetTerminationReason().empty()) {
      test_support::ReportCrashChildProgress(100);
    }
    return;
  }
  service_.FailNext(TestWeb::Route::kCurrentPrincipal, 401, 3);
  tick(kTwoLeft, 2);
  tick(kOneLeft, 3);
  // The third refusal requests the termination; its signal ends the child.
  CallExternal(0, id_, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1});
  for (;;) {
    pause();
  }
}

TEST(IdServiceTerminationTest, UnauthorizedRefreshesInARowEndTheProcessAndASuccessStartsTheCountAgain) {
  struct Case {
    std::string name;
    std::vector<uint32_t> reported;
    bool terminated;
  };
  const std::vector<Case> cases = {
      {"three", {1, 2, 3}, true},
      {"limit-point", {1}, true},
      {"reset", {1, 2, 3, 4, 2, 3, 4, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::CrashChildRun run = test_support::RunCrashChild(
        "IdServiceActorTest.DISABLED_CrashChildIsRefusedItsRefreshes", {{kCaseVariable, c.name}});
    EXPECT_EQ(run.reported, c.reported);
    if (c.terminated) {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
    } else {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    }
  }
}

}  // namespace
