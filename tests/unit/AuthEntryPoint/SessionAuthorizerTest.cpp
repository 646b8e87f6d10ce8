// The authorizer of administrative operations between the real user session
// actor and the real telemetry client writing into a metadata-store actor on
// LMDB: which proof the session checks and how, that a refusal passes
// unchanged, and what record of an operation the kelsum keeps. The session is
// logged in, through the identity service, with a service account's link to
// the web service for tests (HTTPS on 127.0.0.1, test CA); its own store is a
// client store that synchronises with the hub's.
#include "FileSystem/Auth/EntryPoint/SessionAuthorizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/UserSession/UserSessionActor.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "KelsumTokens.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStoreActors.h"
#include "Platform/Base64.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "TempDir.h"
#include "TestWebService.h"
#include "WebService/WebServiceFetcher.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "TestDeadline.h"

namespace {

// The client store, the telemetry client and the key built in StoredRecord share this node id;
// with a different one the look-up would miss the record.
constexpr NodeId kNode = 7;

// This name registers the service account, logs the session in and is the user name expected in
// stored records.
constexpr char kAccount[] = "builder";
constexpr char kUser[] = "ann.lee@example.com";
constexpr char kPassword[] = "correct horse battery";

// The length is passed explicitly because the decoded keys of a link are binary and may contain
// NUL bytes.
SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// Each test gets a complete, logged-in chain of actors. Proofs go from authorizer_ to session_ and
// on to the web service, while records go from authorizer_ to telemetry_ and into store_, where
// StoredRecord reads them back.
class SessionAuthorizerTest : public ::testing::Test {
 protected:
  // The order matters: accounts must exist before links are made, the links supply the credentials
  // for the identity service, and that service must be logged in before the session can log in
  // through it. The authorizer comes last, once both actors it is given exist.
  SessionAuthorizerTest() {
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    const std::string workspace = service_.AddWorkspace("Team Space");
    service_.AddUser(kUser, kPassword);
    service_.AddMember(workspace, kUser);
    const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspace, kAccount);
    service_.AddKelsum(workspace, "Projects", "discovery.example:443", {"hub-a:7000"});

    store_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "meta"));
    const ActorRef hub = store_;
    sessionStore_ = StoreActorsTest::StartClientStore(
        system_, "SessionStore", StoreActorsTest::OpenTupleLmdb(dir_.Path() / "session"), kNode, hub);
    // The telemetry client writes straight to the hub's store, not to the session's client store,
    // so a record can be read from store_ without waiting for the two stores to synchronise.
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient",
                                       [this] { return new V6::TelemetryClient(kNode, store_, store_, true); });

    const ActorRef linkClient = StartWebServiceClient("1", service_.ServiceUrl());
    // The account's link has to be the first one made: LinkToken keeps the credentials of its
    // first call, and the identity service must log in with the account's. The user's link
    // afterwards only yields a token that is valid but belongs to someone else.
    accountToken_ = LinkToken(linkClient, "", account.token);
    userToken_ = LinkToken(linkClient, kUser, kPassword);
    Auth::CryptoCredentials link = linkCredentials_;
    // LinkToken fills in the keys, the token and the kelsum id; the address of the web service has
    // to be added here.
    link.webServiceUrl = service_.ServiceUrl();
    const ActorRef webClient = StartWebServiceClient("2", "");
    Auth::IdServiceOptions options;
    options.workspaceTokenKey = test_support::TestKelsumTokenPublicKey();
    // The identity service reads the same clock as the test web service and both web clients, so
    // times written by one are judged alike by the others.
    options.time = clock_;
    const ActorRef identity = system_.CreateActorOf(system_.GetDispatcher(), "IdServiceActor", [webClient, options] {
      return new Auth::IdServiceActor(webClient, options);
    });
    CallExternal(0, identity, &Auth::KelsumLoginControl::LoginWithCredentials, link);

    Auth::UserSessionActorParams params;
    // The session's client store serves both as its metadata store and as its registry of stale
    // metadata.
    params.metaStore = sessionStore_;
    params.staleMetadataRegistry = sessionStore_;
    params.idService = identity;
    // The format version must match the one the kelsum_ scope sets for the test.
    params.formatVersion = KelsumVersion::V11.Value();
    session_ = system_.CreateActorOf(system_.GetDispatcher(), "UserSessionActor",
                                     [params] { return new Auth::UserSessionActor(params); });
    Auth::UserCredentials credentials;
    credentials.name = kAccount;
    credentials.workspaceAccessToken = accountToken_;
    CallExternal(0, session_, &Auth::UserSession::Login, credentials);
    authorizer_ = std::make_unique<Auth::SessionAuthorizer>(session_, telemetry_);
  }
  ~SessionAuthorizerTest() override {
    // The authorizer goes before the actors it calls. The system is then stopped in the
    // destructor's body, while the members the actors still use, such as the database directory
    // and the web service, are alive.
    authorizer_.reset();
    system_.Stop(test_support::kDeadline);
  }

  // The suffix keeps the names of the two actor pairs apart within the one actor system.
  ActorRef StartWebServiceClient(const std::string& suffix, const std::string& address) {
    const ActorRef fetcher =
        system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcherActor" + suffix, [address] {
          return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                       WebServiceFetcher::kDefaultTimeout);
        });
    return system_.CreateActorOf(
        system_.GetDispatcher(), "WebServiceClientActor" + suffix,
        [fetcher, clock = clock_] { return new Auth::WebServiceClientActor(fetcher, clock); });
  }
  // The workspace token of a link of `login` with `secret`; the first link
  // made also gives the credentials the identity service logs in with.
  SecureString LinkToken(const ActorRef& client, const std::string& login, const std::string& secret) {
    // Both names must match the workspace and the kelsum registered in the constructor.
    const Auth::KelsumLinkParams link =
        CallExternal(0, client, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, login, Secure(secret),
                     std::string("Team Space"), std::string("Projects"));
    // An empty kelsum id marks that no link was made yet, so later calls leave the stored
    // credentials alone.
    if (linkCredentials_.kelsumId.empty()) {
      // The keys arrive as Base64 text and are stored decoded; the token and the id are taken as
      // they come.
      linkCredentials_.privateKey = Secure(Base64Decode(Plain(link.privateKey)));
      linkCredentials_.kelsumKey = Secure(Base64Decode(Plain(link.workspaceKey)));
      linkCredentials_.token = link.workspaceToken;
      linkCredentials_.kelsumId = link.kelsumId;
    }
    return link.workspaceToken;
  }

  // The stored record of that name of this node, empty when there is none.
  std::optional<Tuple> StoredRecord(const std::string& name) {
    BlockingTupleKeyStore store(store_, 0);
    const Tuple key = V6::TelemetryKeyValueHelper::MakeKey(kNode, name);
    // A range that starts and ends at the same key can yield that one record only, so a single
    // validity check tells whether it exists.
    auto it = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!it->IsValid()) {
      return std::nullopt;
    }
    return Tuple(it->GetValue());
  }

  // Members are built from top to bottom and destroyed in reverse. Both scopes therefore enclose
  // everything else, the clock exists before the web service that is given it, and the actor
  // system is destroyed before the web service and the directory.
  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)};
  Auth::CryptoCredentials linkCredentials_;
  SecureString accountToken_;
  SecureString userToken_;
  ActorRef store_;
  ActorRef sessionStore_;
  ActorRef telemetry_;
  ActorRef session_;
  std::unique_ptr<Auth::SessionAuthorizer> authorizer_;
};

TEST_F(SessionAuthorizerTest, ATokenProofIsCheckedAloneAgainstTheSignedInMemberAtTheWebService) {
  // The signed-in account is a member without administrator rights: its own
  // token is its own, and still not enough.
  const size_t lookups = service_.Count(TestWeb::Route::kMember);
  try {
    authorizer_->Authorize(AuthorizationParams(WorkspaceTokenAuthorization{accountToken_}));
    ADD_FAILURE() << "accepted";
  } catch (const UnauthorizedException& error) {
    // This text shows how far the check got: the token passed as the member's own, since a foreign
    // one is refused with "Invalid workspace token", and only the administrator check stopped it.
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Admin access required");
  }
  // The count is compared with the one taken before the call, so look-ups made while the fixture
  // was set up do not matter.
  EXPECT_EQ(service_.Count(TestWeb::Route::kMember), lookups + 1) << "one member look-up per token proof";
}

TEST_F(SessionAuthorizerTest, ARefusedProofReachesTheCallerUnchanged) {
  struct Case {
    std::string what;
    AuthorizationParams params;
    std::optional<std::string> text;
  };
  // A row without a text fixes only the exception's type. Any other type would escape the handler
  // below and fail the test.
  const std::vector<Case> refused = {
      {"another member's token", AuthorizationParams(WorkspaceTokenAuthorization{userToken_}),
       std::string("Invalid workspace token")},
      {"a token the web service does not know",
       AuthorizationParams(WorkspaceTokenAuthorization{SecureString("stale-token")}), std::nullopt},
      // The session checks tokens only: a password names no token.
      {"a password", AuthorizationParams(PasswordAuthorization{SecureString(kPassword)}), std::nullopt},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      authorizer_->Authorize(c.params);
      ADD_FAILURE() << "accepted";
    } catch (const UnauthorizedException& error) {
      if (c.text) {
        EXPECT_EQ(GetOriginalExceptionMessage(error), *c.text);
      }
    }
  }
}

TEST_F(SessionAuthorizerTest, AnOperationsRecordNamesTheUserAndTheUtcTimeBeforeItsDetails) {
  authorizer_->ReportOperation(std::nullopt);
  // This has to be checked before the next report, which stores a record under the same name.
  EXPECT_FALSE(StoredRecord("SetConfig").has_value()) << "an operation without a record stores nothing";

  const std::string setting = "keyStore.Setting";
  const Tuple details = BuildTuple({TupleElement(setting), TupleElement(uint64_t{42})});
  authorizer_->ReportOperation(EntryPointOperation{"SetConfig", details});
  const std::optional<Tuple> stored = StoredRecord("SetConfig");
  ASSERT_TRUE(stored.has_value());
  // Two elements come from the authorizer, the user and the time, and two from the details, which
  // follow in their own order.
  ASSERT_EQ(stored->Size(), 4u);
  EXPECT_EQ(stored->Get(0).TextAsString(), kAccount);
  const std::string time = stored->Get(1).TextAsString();
  // A time such as 2001-02-03T04:05:06Z has 10 characters of date, the T, 8 of time and the Z, 20
  // in all. The size is asserted first because the lines below index into the text.
  ASSERT_EQ(time.size(), 20u) << time;
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_EQ(stored->Get(2).TextAsString(), "keyStore.Setting");
  EXPECT_EQ(stored->Get(3).ScalarAsUint64(), 42u);
  EXPECT_EQ(authorizer_->GetCurrentUserName(), kAccount);
}

TEST_F(SessionAuthorizerTest, ARecordThatCannotBeStoredFailsTheReportButNotTheCompletedOperation) {
  // Only the telemetry client stops. The hub's store keeps running, so the last check can still
  // read it and find that nothing was written.
  system_.StopActor(telemetry_, test_support::kDeadline);
  const std::string label = "nightly";
  const EntryPointOperation operation{"CreateSnapshot", BuildTuple({TupleElement(label)})};
  EXPECT_THROW(authorizer_->ReportOperation(operation), ActorStoppedException);

  // The capture starts after the first report, so the count below covers the completed operation's
  // report alone.
  LogCapture capture("EntryPointAuthorizer");
  // ReportOperation passes the failure on, whereas here the operation has already taken effect and
  // an exception would make it look failed. The lost record is only logged.
  EXPECT_NO_THROW(authorizer_->ReportCompletedOperation(operation));
  // Level 4 is Poco's warning priority.
  EXPECT_EQ(capture.Count(4, "The operation CreateSnapshot took effect, but its record could not be stored"), 1)
      << capture.Joined();
  EXPECT_FALSE(StoredRecord("CreateSnapshot").has_value());
}

}  // namespace
