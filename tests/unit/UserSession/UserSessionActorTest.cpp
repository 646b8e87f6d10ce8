// The user session actor as the kelsum client builds it: over a client
// metadata store that caches what it uses (LMDB) and synchronises with the
// hub for tests, and over the real identity service, logged in to the web
// service for tests (HTTPS on 127.0.0.1, test CA) with a link's credentials.
// Another client writes access entries through an access manager of its own.
// What is checked: logins and logouts and what they verify, the shares
// handed to the access observer after a login, on remote updates and on
// changes of the user's group keys, the retries of remote updates on the
// session's own delayed calls (held on a manual clock), the administrator
// notices, the deleted member, and that no share name reaches the local
// store in the clear.
#include "FileSystem/Auth/UserSession/UserSessionActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorEventHandler.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Tuple/TupleElement.h"
#include "Crypto/RSACryptoHelper.h"
#include "ScopedDebugPoints.h"
#include "ParkingHold.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Auth/Interface/UserStateObserver.h"
#include "FileSystem/Auth/UserSession/IdServiceActor.h"
#include "FileSystem/Auth/UserSession/WebServiceClientActor.h"
#include "KelsumTokens.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Platform/Base64.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "ServiceTestSupport.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "WebService/WebServiceFetcher.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using CacheClientTest::CacheClient;
using service_test::Inbox;

constexpr char kAnn[] = "ann.lee@example.com";
constexpr char kBob[] = "bob.stone@example.com";
constexpr char kPassword[] = "correct horse battery";
// Expected whenever the name is not the linked member's, also when the token beside it is right.
constexpr char kWrongCredentials[] = "Hmm, that didn't work. Please check your username / password.";
constexpr char kShareName[] = "Quarterly plans";
// The directory that the grants, revocations and hand-made updates in these tests refer to.
const FileId kPlans(20, 1);

SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }
Auth::PrincipalId Uuid(const std::string& text) { return boost::lexical_cast<Auth::PrincipalId>(text); }

// Hears the shares and the user's state as the file system and the kelsum
// client would.
class Listener final : public CallableActor<Auth::AccessChangeObserver, Auth::UserStateObserver> {
 public:
  // The inboxes are shared with the test's UserSide: the actor fills them in its own calls while
  // the test thread waits on them.
  Listener(std::shared_ptr<Inbox<ShareAccessList>> shares, std::shared_ptr<Inbox<bool>> admin,
           std::shared_ptr<Inbox<bool>> deleted)
      : shares_(std::move(shares)), admin_(std::move(admin)), deleted_(std::move(deleted)) {}
  // Empty lists are added too, so the inbox size counts deliveries and not shares.
  void OnAccessChanged(const ShareAccessList& shares) override { shares_->Add(shares); }
  void OnUserDeleted() override { deleted_->Add(true); }
  void OnAdminStatusChanged(bool isAdmin) override { admin_->Add(isAdmin); }

 private:
  std::shared_ptr<Inbox<ShareAccessList>> shares_;
  std::shared_ptr<Inbox<bool>> admin_;
  std::shared_ptr<Inbox<bool>> deleted_;
};

// The keys a granting client seals with.
class Sealer final : public Auth::UserCryptoProvider {
 public:
  // Answers with the held keys in the order of the ids asked for. An id without a key is left out
  // and raises no error.
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<Auth::PrincipalId>& ids) override {
    Auth::PrincipalCryptoList found;
    for (const Auth::PrincipalId& id : ids) {
      for (const auto& [held, key] : keys_) {
        if (held == id) {
          found.emplace_back(id, key);
        }
      }
    }
    return found;
  }
  // Granting and revoking in these tests must get by without a root user's key; a call that asks
  // for one fails.
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const Auth::PrincipalId&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  // Adds without looking for an earlier key of the same id. The id and the key need not belong
  // together, which one test uses to seal an entry its owner cannot open.
  void Hold(const Auth::PrincipalId& id, const std::string& privatePem) {
    keys_.emplace_back(id, CreateRSACryptoHelperFromPrivateKey(privatePem, KelsumVersion{7}));
  }

 private:
  Auth::PrincipalCryptoList keys_;
};

// Runs a test's grants and revocations inside a call of the granting actor.
class GrantWork {
 public:
  virtual ~GrantWork() = default;
  // The work gets references to the actor's own objects, so it must not keep them beyond the call.
  virtual void With(std::function<void(Sealer&, Auth::AccessManager&)> work) = 0;
};

// Grants and revokes on another client through an access manager of its own.
class Granter final : public CallableActor<GrantWork> {
 public:
  // The manager is built from the sealer and the store, so both must exist before it does.
  explicit Granter(ActorRef store) : store_(std::move(store), 0), manager_(sealer_, store_) {}
  void With(std::function<void(Sealer&, Auth::AccessManager&)> work) override { work(sealer_, manager_); }

 private:
  // Members are initialised in the order of declaration, whatever the constructor's list says; the
  // manager has to stay last.
  Sealer sealer_;
  AwaitingSnapshotTupleKeyStore store_;
  Auth::AccessManager manager_;
};

// The same share is used by every grant, so tests can compare the root id and the name they
// receive with kPlans and kShareName.
ShareAccess Plans() {
  ShareAccess share;
  share.rootId = kPlans;
  share.name = std::string(kShareName);
  share.access.fwdKey = SecureString("plans-forward-key");
  share.access.permissions = Permissions{Permission::Read, Permission::Write};
  return share;
}

// The process's kelsum format and wide key stack, for as long as the hub and
// its clients live.
struct FormatScopes {
  // The scopes are the fixture's first base: they begin before the hub and the clients are set up
  // and end after those are gone. Putting the other base first would reverse that.
  KvHelpersTest::KeyStackScope wide;
  KvHelpersTest::KelsumScope kelsum{KelsumVersion::V11};
};

// One user's side: the identity service logged in with the link's
// credentials, the session actor over the client's store, and what the
// session tells the listener.
struct UserSide {
  // Borrowed from the fixture, which owns the client.
  CacheClient* client = nullptr;
  /// The session actor's name, which is also its logger's.
  std::string name;
  ActorRef identity;
  ActorRef session;
  ActorRef listener;
  Auth::CryptoCredentials link;
  TestWeb::Member member;
  // Shared pointers, because the listener holds the same inboxes; copying or returning a UserSide
  // keeps it tied to them.
  std::shared_ptr<Inbox<ShareAccessList>> shares = std::make_shared<Inbox<ShareAccessList>>();
  std::shared_ptr<Inbox<bool>> admin = std::make_shared<Inbox<bool>>();
  std::shared_ptr<Inbox<bool>> deleted = std::make_shared<Inbox<bool>>();
};

class UserSessionActorTest : public FormatScopes, public CacheClientTest::CacheClientFixture {
 protected:
  UserSessionActorTest() {
    // Set up before any web client starts, so that the first HTTPS connection already accepts the
    // test CA.
    TestWeb::WebService::TrustInProcess(service_.CaFile());
    workspaceId_ = service_.AddWorkspace("Team Space");
    service_.AddUser(kAnn, kPassword);
    service_.AddUser(kBob, kPassword);
    // Ann is added as an administrator and Bob is not; the tests read this back through IsAdmin
    // and the privilege notices.
    annMember_ = service_.AddMember(workspaceId_, kAnn, true);
    bobMember_ = service_.AddMember(workspaceId_, kBob);
    service_.AddKelsum(workspaceId_, "Projects", "discovery.example:443", {"hub-a:7000"});
    // Comes last because it needs the service's URL. This client fetches links for the tests and
    // belongs to no user's side.
    linkClient_ = StartWebServiceClient(service_.ServiceUrl());
  }
  ~UserSessionActorTest() override {
    // Stops the newest actor first, so a session goes before the identity service it calls, and
    // that before its web client and fetcher. The hub and the clients belong to a base class and
    // are still there at this point. One test stops its session itself, so the loop also meets an
    // actor that has already been stopped.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      System().StopActor(*it, test_support::kDeadline);
    }
  }

  ActorSystem& System() { return hubClient_->System(); }
  ActorRef Make(const std::string& name, ActorBuilder builder) {
    // Every actor made here is recorded in order of creation, which the destructor depends on. An
    // actor created past this method would not be stopped by it.
    made_.push_back(System().CreateActorOf(System().GetDispatcher(), name, std::move(builder)));
    return made_.back();
  }

  ActorRef StartWebServiceClient(const std::string& address) {
    // One counter numbers web clients, sides and granters, which keeps actor names distinct. The
    // fixture's own web client takes 1, so the first side becomes UserSessionActor2 and its web
    // client WebServiceClientActor3.
    const std::string suffix = std::to_string(++started_);
    const ActorRef fetcher = Make("WebServiceFetcherActor" + suffix, [address] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   WebServiceFetcher::kDefaultTimeout);
    });
    return Make("WebServiceClientActor" + suffix,
                [fetcher, clock = clock_] { return new Auth::WebServiceClientActor(fetcher, clock); });
  }

  // Fetches a link over HTTPS and turns it into the credentials the identity service logs in with.
  // A service account has no password: it passes an empty login and its token as the secret.
  Auth::CryptoCredentials LinkCredentials(const std::string& login, const std::string& secret = kPassword) {
    const Auth::KelsumLinkParams link =
        CallExternal(0, linkClient_, &Auth::WebServiceLoginClient::RetrieveKelsumLinkParams, login, Secure(secret),
                     std::string("Team Space"), std::string("Projects"));
    Auth::CryptoCredentials credentials;
    // Both keys travel as Base64 and are needed as raw bytes, while the token stays the text it
    // is.
    credentials.privateKey = Secure(Base64Decode(Plain(link.privateKey)));
    credentials.kelsumKey = Secure(Base64Decode(Plain(link.workspaceKey)));
    credentials.token = link.workspaceToken;
    credentials.kelsumId = link.kelsumId;
    credentials.webServiceUrl = link.webServiceUrl;
    return credentials;
  }

  // The user's identity service, logged in, and a session over `client`
  // whose delayed calls the manual clock holds.
  UserSide StartSide(CacheClient& client, const std::string& email, const TestWeb::Member& member) {
    return StartSideWith(client, LinkCredentials(email), member);
  }
  // Builds one user's actors from the bottom up: web client, identity service, session, listener.
  // On return the identity service is logged in but the session is not, so each test makes and
  // judges the session login itself.
  UserSide StartSideWith(CacheClient& client, const Auth::CryptoCredentials& link, const TestWeb::Member& member) {
    UserSide side;
    side.client = &client;
    side.member = member;
    const std::string suffix = std::to_string(++started_);
    // Started with an empty address; the service's URL comes to this side with the link's
    // webServiceUrl.
    const ActorRef webClient = StartWebServiceClient("");
    Auth::IdServiceOptions options;
    options.workspaceTokenKey = test_support::TestKelsumTokenPublicKey();
    // The same clock drives the web service and its clients, so all of them agree on the time.
    options.time = clock_;
    side.identity = Make("IdServiceActor" + suffix,
                         [webClient, options] { return new Auth::IdServiceActor(webClient, options); });
    side.link = link;
    CallExternal(0, side.identity, &Auth::KelsumLoginControl::LoginWithCredentials, side.link);

    Auth::UserSessionActorParams params;
    // The client's actor serves both as the store and as the registry of stale metadata.
    params.metaStore = client.actor;
    params.staleMetadataRegistry = client.actor;
    params.idService = side.identity;
    params.formatVersion = KelsumVersion::V11.Value();
    // Takes the place of real timers: a delayed call waits on the clock until a test delivers it.
    // The captured pointer does not own the clock, which is a fixture member and so outlives the
    // actors that the fixture's destructor stops.
    params.sendDelayed = [held = clock_.get()](int64_t delayMs, const ActorRef& self,
                                               std::unique_ptr<Message> call) {
      // A unique_ptr would make the callback move-only; the shared holder lets it be copied. The
      // message is moved out when the callback runs, so each held call can be sent once.
      auto message = std::make_shared<std::unique_ptr<Message>>(std::move(call));
      held->Hold(std::chrono::milliseconds(delayMs), [self, message] { self->Tell(std::move(*message), nullptr); });
    };
    side.name = "UserSessionActor" + suffix;
    side.session = Make(side.name, [params] { return new Auth::UserSessionActor(params); });
    side.listener = Make("Listener" + suffix, [shares = side.shares, admin = side.admin, deleted = side.deleted] {
      return new Listener(shares, admin, deleted);
    });
    // Set before any login, so the list a login hands on reaches the listener as its first
    // delivery.
    CallExternal(0, side.session, &Auth::UserSessionControl::SetAccessObserver, side.listener);
    return side;
  }

  // A user's login names the user.
  static Auth::UserCredentials CredentialsOf(const UserSide&, const std::string& email) {
    // The token stays empty, and a login without one schedules no member check. Tests that need
    // the check or a token fill in the credentials themselves.
    Auth::UserCredentials credentials;
    credentials.name = email;
    return credentials;
  }
  static std::shared_ptr<UserCryptoConfig> LogIn(const UserSide& side, const Auth::UserCredentials& credentials) {
    return CallExternal(0, side.session, &Auth::UserSession::Login, credentials);
  }
  static std::shared_ptr<Auth::LoggedInUser> LoggedIn(const UserSide& side) {
    return CallExternal(0, side.session, &Auth::SessionInfoProvider::GetLoggedInUser);
  }
  static std::string LoggedOutText(const UserSide& side) {
    // Succeeds by failing: asking for the user must throw, and the text of that exception is what
    // the tests compare.
    return WrappedMessageOf<LoggedOutUserException>([&] { LoggedIn(side); });
  }

  // A client that grants and revokes with the keys it is given.
  ActorRef StartGranter(CacheClient& client) {
    const ActorRef store = client.actor;
    // The index of access entries is registered with the store before the granter's access manager
    // works on it.
    CallExternal(0, store, &MetaStoreIndexControl::RegisterIndex, Auth::AuthIndexBuilder::GetBuilderFunc());
    return Make("Granter" + std::to_string(++started_), [store] { return new Granter(store); });
  }
  static void OnGranter(const ActorRef& granter, std::function<void(Sealer&, Auth::AccessManager&)> work) {
    // Blocks until the work has run, so the callers' lambdas may capture local variables by
    // reference.
    CallExternal(0, granter, &GrantWork::With, std::move(work));
  }

  // The bytes of a client's store file once the client has flushed it.
  std::string StoreBytes(CacheClient& client) {
    // Flushed inside a call of the client's actor, which owns the store; without the flush the
    // file might lack the latest entries.
    On(client, [&] { client.store->Flush(); });
    std::ifstream file((dir_.Path() / ("client" + std::to_string(client.node)) / "data.mdb").string(),
                       std::ios::binary);
    // Read in binary and kept in a std::string, so zero bytes survive and can be searched across.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // Declared before the service, whose options take it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  std::string workspaceId_;
  TestWeb::Member annMember_;
  TestWeb::Member bobMember_;
  ActorRef linkClient_;
  int started_ = 0;
  std::vector<ActorRef> made_;
};

TEST_F(UserSessionActorTest, ALoginNamesTheLinkedMemberUntilTheLogout) {
  CacheClient& client = AddClient(2);
  // The identity service already knows Ann here, yet the session must still report nobody.
  UserSide ann = StartSide(client, kAnn, annMember_);
  EXPECT_EQ(LoggedOutText(ann), "There's no logged in user!");
  // The start has loaded the access entries into the cache and pinned them.
  const Auth::KeyRangeBytes entries = Auth::AccessEntryKeyRange(16);
  // The cache is read inside a call of the client's actor, not from the test thread.
  On(client, [&] {
    const CachedRange pinned = client.cache->GetRegistry()->FindCoveringRange(
        BoxedRange(BoxedKey(BoxedIndex::App, entries.first), BoxedKey(BoxedIndex::App, entries.second)));
    EXPECT_FALSE(pinned.IsEmpty());
    // A range that was merely cached would not do: the entries must be pinned.
    EXPECT_EQ(pinned.state, CacheRangeState::HardPin);
  });

  // The e-mail in other letters names the same user; the session's name is
  // the identity service's.
  const std::shared_ptr<UserCryptoConfig> crypto = LogIn(ann, CredentialsOf(ann, "Ann.Lee@Example.com"));
  ASSERT_NE(crypto, nullptr);
  const std::shared_ptr<Auth::LoggedInUser> user = LoggedIn(ann);
  // Compares pointers: a fresh copy with equal fields would fail.
  EXPECT_EQ(user, LoggedIn(ann)) << "one object for every caller";
  EXPECT_EQ(user->name, kAnn);
  EXPECT_EQ(user->type, Auth::PrincipalType::User);
  EXPECT_EQ(user->id, Uuid(annMember_.principalId));
  EXPECT_EQ(user->crypto, crypto);
  const Auth::Principal principal = CallExternal(0, ann.session, &Auth::SessionInfoProvider::GetCurrentPrincipal);
  EXPECT_EQ(principal.name, kAnn);
  EXPECT_TRUE(ann.shares->WaitFor(1)) << "the login hands the (empty) share list on";
  EXPECT_TRUE(ann.shares->At(0).empty());
  EXPECT_TRUE(CallExternal(0, ann.session, &Auth::UserSession::IsAdmin));
  EXPECT_EQ(clock_->HeldCount(), 0u) << "a login without a token schedules no member check";

  // Even the same user is refused while logged in. The message carries the name the session holds.
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { LogIn(ann, CredentialsOf(ann, kAnn)); }),
            std::string("Already logged in: ") + kAnn);
  EXPECT_EQ(LoggedIn(ann), user) << "the first user stays";

  // Listens to this session's logger alone.
  LogCapture capture(ann.name);
  CallExternal(0, ann.session, &Auth::UserSession::Logout);
  EXPECT_EQ(LoggedOutText(ann), "There's no logged in user!");
  CallExternal(0, ann.session, &Auth::UserSession::Logout);
  // Two logouts, one line: the second finds nobody logged in and does nothing.
  EXPECT_EQ(capture.Count(" logged out."), 1) << capture.Joined();
}

TEST_F(UserSessionActorTest, CredentialsThatDoNotNameTheLinkedMemberAreRefusedAndLeaveNobodyLoggedIn) {
  CacheClient& client = AddClient(2);
  UserSide ann = StartSide(client, kAnn, annMember_);
  // A genuine token of the same workspace, so a refusal must rest on whose token it is and not on
  // a bad signature.
  const Auth::CryptoCredentials bobLink = LinkCredentials(kBob);
  struct Case {
    std::string what;
    std::string name;
    SecureString token;
    std::string text;
  };
  // The expected text tells which check refused. A wrong token is reported as such even under the
  // right name, and the right token does not make up for another user's name.
  const std::vector<Case> cases = {
      {"another user's name", kBob, SecureString(), kWrongCredentials},
      {"no name and no token", "", SecureString(), kWrongCredentials},
      {"another member's token", "", bobLink.token, "Invalid workspace token"},
      {"another member's token under the right name", kAnn, bobLink.token, "Invalid workspace token"},
      {"the right token under another name", kBob, ann.link.token, kWrongCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Auth::UserCredentials credentials;
    credentials.name = c.name;
    credentials.workspaceAccessToken = c.token;
    try {
      LogIn(ann, credentials);
      // Records a failure without throwing, so the handler below does not swallow it.
      ADD_FAILURE() << "logged in";
    } catch (const std::exception& error) {
      // The exception has crossed an actor call and is wrapped on the way; the text compared is
      // that of the original.
      EXPECT_EQ(GetOriginalExceptionMessage(error), c.text);
    }
    // Asked after each case, since a login left half done by one would change what the next one
    // meets.
    EXPECT_EQ(LoggedOutText(ann), "There's no logged in user!");
  }
  // The name alone, when it is the linked user's, is enough.
  Auth::UserCredentials byName;
  byName.name = kAnn;
  // Uses the same session after five refusals, which shows that none of them blocks a later login.
  EXPECT_NE(LogIn(ann, byName), nullptr);
}

TEST_F(UserSessionActorTest, ALoginWhoseSharesCannotBeReadLeavesNobodyLoggedInAndNothingRegistered) {
  CacheClient& writer = AddClient(1);
  CacheClient& client = AddClient(2);
  // An entry under Bob's principal that Bob's key does not open: sealed with
  // Ann's.
  const ActorRef granter = StartGranter(writer);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    // Bob's id is paired with Ann's key on purpose: the entry lies under Bob's principal, but his
    // key cannot open it.
    keys.Hold(Uuid(bobMember_.principalId), service_.MemberPrivateKeyPem(annMember_.memberId));
    manager.PutAccessEntry(Uuid(bobMember_.principalId), Plans(), nullptr);
  });
  // Done before Bob's side starts, so the unreadable entry is on the hub when his session loads
  // its entries.
  Sync(writer);
  UserSide bob = StartSide(client, kBob, bobMember_);
  // The identity is right and the failure comes only with the reading of the shares, so the
  // session has to undo a login that was under way.
  EXPECT_THROW(LogIn(bob, CredentialsOf(bob, kBob)), CryptoException);
  EXPECT_EQ(LoggedOutText(bob), "There's no logged in user!");

  // Nothing of the failed login is left: the same credentials log in once
  // the entry is gone, and the login's list is the empty one.
  OnGranter(granter, [&](Sealer&, Auth::AccessManager& manager) {
    manager.RevokeAccess(Uuid(bobMember_.principalId), kPlans, nullptr);
  });
  // The order matters: the writer first sends the revocation to the hub, then Bob's client can
  // fetch it.
  Sync(writer);
  Sync(client);
  EXPECT_NE(LogIn(bob, CredentialsOf(bob, kBob)), nullptr);
  ASSERT_TRUE(bob.shares->WaitFor(1));
  // Takes the latest list instead of the first, so the check does not depend on how many
  // deliveries came before.
  EXPECT_TRUE(bob.shares->At(bob.shares->Size() - 1).empty());
}

TEST_F(UserSessionActorTest, RemoteAccessEntriesOfHeldKeysAreHandedOnAndOthersSkipped) {
  CacheClient& writer = AddClient(1);
  CacheClient& client = AddClient(2);
  UserSide bob = StartSide(client, kBob, bobMember_);
  LogIn(bob, CredentialsOf(bob, kBob));
  // Waiting for the login's own list fixes the numbering: it is delivery 0, and the next one must
  // come from a remote update.
  ASSERT_TRUE(bob.shares->WaitFor(1));

  const ActorRef granter = StartGranter(writer);
  // Bob's session holds no key for Ann's principal, so to him she is a stranger.
  const Auth::PrincipalId stranger = Uuid(annMember_.principalId);
  LogCapture capture(bob.name);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    keys.Hold(stranger, service_.MemberPrivateKeyPem(annMember_.memberId));
    manager.PutAccessEntry(stranger, Plans(), nullptr);
  });
  // The stranger's entry goes through both clients before Bob's is written, so the two arrive as
  // separate updates in a known order.
  Sync(writer);
  Sync(client);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    keys.Hold(Uuid(bobMember_.principalId), service_.MemberPrivateKeyPem(bobMember_.memberId));
    manager.PutAccessEntry(Uuid(bobMember_.principalId), Plans(), nullptr);
  });
  Sync(writer);
  Sync(client);
  ASSERT_TRUE(bob.shares->WaitFor(2));
  // Bob's delivery serves as the marker: the stranger's update came earlier, so a list caused by
  // it would make the count 3.
  EXPECT_EQ(bob.shares->Size(), 2u) << "the stranger's entry delivers nothing";
  const ShareAccessList shares = bob.shares->At(1);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, kPlans);
  EXPECT_EQ(shares[0].name, std::optional<std::string>(kShareName));
  // 7 is Poco's debug priority. The line proves that the stranger's update did arrive and was
  // skipped.
  EXPECT_EQ(capture.Count(7, "Skipping share update, since there is no crypto store for "), 1) << capture.Joined();

  const std::string bytes = StoreBytes(client);
  // The principal's 16 raw bytes, as they stand in the entry's key, not the UUID's text form.
  const std::string principal(reinterpret_cast<const char*>(Uuid(bobMember_.principalId).data), 16);
  // Finding the key first gives the next check its meaning: an empty or wrong file would lack the
  // name as well.
  EXPECT_NE(bytes.find(principal), std::string::npos) << "the entry's key is in the file";
  EXPECT_EQ(bytes.find(kShareName), std::string::npos) << "its name is not, in the clear";
}

TEST_F(UserSessionActorTest, ARemoteAccessEntryWhoseKeysCameAfterALogoutHandsNothingOn) {
  CacheClient& client = AddClient(2);
  UserSide bob = StartSide(client, kBob, bobMember_);
  LogIn(bob, CredentialsOf(bob, kBob));
  ASSERT_TRUE(bob.shares->WaitFor(1));
  const size_t delivered = bob.shares->Size();
  // The identity service is late with the keys the update is judged by; the
  // user logs out meanwhile.
  static const std::shared_ptr<ParkingHold> hold = ParkingHold::Register("HoldPrincipalCryptos");
  hold->Hold();
  // Frees the parked identity service also when an assertion leaves the test early; otherwise
  // stopping the actors would wait for a call that does not end. On the normal path Release simply
  // runs twice.
  ScopedAction released([&] { hold->Release(); });
  // The hold outlives a single run of the test and its counter goes on, so only the difference
  // counts.
  const uint64_t parkedBefore = hold->Parked();
  ScopedDebugPoints points;
  points.Arm("IdService.GetPrincipalCryptos", hold->GetName(), 0);
  LogCapture capture(bob.name);
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  // Built by hand: the update carries just the key, which names Bob's principal, and no such entry
  // has been granted.
  update->key = Auth::MakeAccessEntryKey(16, Uuid(bobMember_.principalId), kPlans);
  // Uses a future because the call cannot finish while the keys are held back; a blocking call
  // would hang here.
  std::future<void> handled =
      MakeExternalCall(0, bob.session, &Auth::UserSessionInternal::HandleRemoteUpdate, update);
  // Makes sure the update is already waiting for the keys. Logging out earlier would test the
  // simpler case of an update that finds nobody logged in.
  ASSERT_TRUE(test_support::PollFor([&] { return hold->Parked() == parkedBefore + 1; }));
  // Completes while the update is still waiting, so the session serves other calls in between, and
  // what the update saw before the wait may no longer hold after it.
  CallExternal(0, bob.session, &Auth::UserSession::Logout);
  hold->Release();
  ASSERT_EQ(handled.wait_for(test_support::kDeadline), std::future_status::ready);
  // Rethrows whatever the handler threw: the update has to end quietly, not with an error.
  handled.get();
  EXPECT_EQ(capture.Count("Skipping share update"), 1) << capture.Joined();
  EXPECT_EQ(bob.shares->Size(), delivered) << "the logged-out user's shares were handed on";
}

TEST_F(UserSessionActorTest, ARemoteUpdateThatMeetsATransportFailureOrATimeOutComesBackLater) {
  CacheClient& client = AddClient(2);
  UserSide bob = StartSide(client, kBob, bobMember_);
  LogIn(bob, CredentialsOf(bob, kBob));
  ASSERT_TRUE(bob.shares->WaitFor(1));
  // Calls held before the failures begin; each case must add exactly one and use it up again.
  const size_t heldBefore = clock_->HeldCount();
  // The proxy through which this client reaches the hub, found by name; the 2 is the client's node
  // number.
  const ActorRef proxy = System().GetActorRef("RemoteKeystore2");
  ASSERT_NE(proxy, nullptr);

  struct Case {
    std::string what;
    std::function<void()> fail;
    std::function<void()> mend;
    std::chrono::milliseconds delay;
  };
  // The two failures are retried at different delays, 5000 ms for a lost transport and 1000 ms for
  // a time-out, so the delay shows which branch was taken.
  const std::vector<Case> cases = {
      {"transport", [&] { CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, false); },
       [&] { CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, true); }, 5000ms},
      {"time-out",
       [&] {
         // A silent hub together with a limit of 0 ms makes a request time out without a real
         // wait.
         hub_->SetSilent(true);
         CallExternal(0, proxy, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(0));
       },
       [&] {
         // Both settings are put back, or the retry would time out like the first attempt.
         hub_->SetSilent(false);
         CallExternal(0, proxy, &TimeoutMonitor::SetMaxTimeout, std::chrono::milliseconds(60000));
       },
       1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture(bob.name);
    const size_t delivered = bob.shares->Size();
    // The cached entries must be read from the hub again.
    On(client, [&] { client.cache->MarkAllStale(); });
    c.fail();
    auto update = std::make_shared<MetaStoreRemoteUpdate>();
    update->key = Auth::MakeAccessEntryKey(16, Uuid(bobMember_.principalId), kPlans);
    // Returns normally although the read fails: the session logs the failure and schedules a retry
    // instead of passing the error to the caller.
    CallExternal(0, bob.session, &Auth::UserSessionInternal::HandleRemoteUpdate, update);
    ASSERT_TRUE(capture.WaitFor("Failed to handle a remote update due to: ")) << capture.Joined();
    ASSERT_EQ(clock_->HeldCount(), heldBefore + 1);
    const std::chrono::nanoseconds start = clock_->Elapsed();
    // NextDue is a point on the manual clock, so the delay is its distance from the time already
    // elapsed.
    EXPECT_EQ(*clock_->NextDue() - start, c.delay);
    // Nothing may be handed on from a read that failed.
    EXPECT_EQ(bob.shares->Size(), delivered);
    c.mend();
    // Delivered only after the mend. The session gets its own update back and handles it as if it
    // had just arrived.
    ASSERT_TRUE(clock_->DeliverNext());
    ASSERT_TRUE(bob.shares->WaitFor(delivered + 1)) << "the retry hands the shares on";
  }
}

TEST_F(UserSessionActorTest, AGroupsShareIsSeenAfterThePrincipalRefreshAndLostWhenTheMemberLeaves) {
  // Shortens the identity service's refresh interval, so the membership changes below are noticed
  // within the waits without a call from the test.
  const ScopedDebugPoints shortTicks({"IdServiceActor.PrincipalCryptoRefreshInterval"});
  CacheClient& writer = AddClient(1);
  CacheClient& client = AddClient(2);
  // Ann, a member of the group, grants the directory to it with the group's
  // key as her identity service opened it.
  const std::string group = service_.AddGroup(workspaceId_);
  // Ann joins before her side starts, so her identity service has the group's key from its login.
  service_.AddToGroup(group, annMember_.principalId);
  UserSide ann = StartSide(writer, kAnn, annMember_);
  const PrincipalCryptoMap annKeys = CallExternal(0, ann.identity, &Auth::IdService::GetPrincipalCryptos);
  ASSERT_EQ(annKeys.count(Uuid(group)), 1u);
  // The key pair can be exported from the concrete class only, hence the cast from the map's
  // general type.
  const auto groupKey = std::dynamic_pointer_cast<RSACryptoHelper>(annKeys.at(Uuid(group)));
  ASSERT_NE(groupKey, nullptr);
  const ActorRef granter = StartGranter(writer);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    // The second half of the exported pair is the private key, the form that Hold expects.
    keys.Hold(Uuid(group), groupKey->ExportKeyPair().second);
    manager.PutAccessEntry(Uuid(group), Plans(), nullptr);
  });
  Sync(writer);

  UserSide bob = StartSide(client, kBob, bobMember_);
  const auto handler = std::make_shared<ActorEventHandler<Auth::UserStateObserver, bool>>(
      bob.listener, &Auth::UserStateObserver::OnAdminStatusChanged);
  CallExternal(0, bob.session, &Auth::UserStateObservable::AddPrivilegeChangedHandler,
               std::shared_ptr<EventHandlerBase<bool>>(handler));
  // A different handler object with the same listener and method. It must count as the one already
  // there, which the number of notices shows at the end.
  CallExternal(
      0, bob.session, &Auth::UserStateObservable::AddPrivilegeChangedHandler,
      std::shared_ptr<EventHandlerBase<bool>>(std::make_shared<ActorEventHandler<Auth::UserStateObserver, bool>>(
          bob.listener, &Auth::UserStateObserver::OnAdminStatusChanged)));
  LogIn(bob, CredentialsOf(bob, kBob));
  ASSERT_TRUE(bob.shares->WaitFor(1));
  EXPECT_TRUE(bob.shares->At(0).empty()) << "not a member yet";

  // The entry has been in the store all along; what changes is that Bob gains a key that opens it.
  service_.AddToGroup(group, bobMember_.principalId);
  ASSERT_TRUE(bob.shares->WaitFor(2)) << "the refresh brings the group's key";
  const ShareAccessList shares = bob.shares->At(1);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, kPlans);
  ASSERT_TRUE(bob.admin->WaitFor(1));
  // The notice carries Bob's status, and joining a group does not make him an administrator.
  EXPECT_FALSE(bob.admin->At(0));

  // Now the key goes and the entry stays, so the empty list that follows comes from the lost key
  // and not from a revocation.
  service_.RemoveFromGroup(group, bobMember_.principalId);
  ASSERT_TRUE(bob.shares->WaitFor(3));
  EXPECT_TRUE(bob.shares->At(2).empty()) << "leaving the group loses its share";
  ASSERT_TRUE(bob.admin->WaitFor(2));
  // Two key changes give two notices. Had the second subscription counted, there would be four.
  EXPECT_EQ(bob.admin->Size(), 2u) << "one handler, however often it subscribed";

  // The entry lies under the group's principal, so the files are searched for the group's id and
  // not for Bob's.
  const std::string groupBytes(reinterpret_cast<const char*>(Uuid(group).data), 16);
  for (CacheClient* side : {&writer, &client}) {
    SCOPED_TRACE(side->node);
    const std::string bytes = StoreBytes(*side);
    EXPECT_NE(bytes.find(groupBytes), std::string::npos) << "the entry's key is in the file";
    EXPECT_EQ(bytes.find(kShareName), std::string::npos) << "its name is not, in the clear";
  }
}

TEST_F(UserSessionActorTest, ADeletedMemberIsLoggedOutAndTheSubscribersAreTold) {
  CacheClient& client = AddClient(2);
  // A service account's link: its own workspace token names its member.
  const TestWeb::ServiceAccount account = service_.AddServiceAccount(workspaceId_, "builder");
  // An empty login with the token as the secret is how a service account asks for its link.
  Auth::CryptoCredentials link = LinkCredentials("", account.token);
  link.webServiceUrl = service_.ServiceUrl();
  UserSide builder = StartSideWith(client, link, account.member);
  CallExternal(0, builder.session, &Auth::UserStateObservable::AddUserDeletedHandler,
               std::shared_ptr<EventHandlerBase<>>(std::make_shared<ActorEventHandler<Auth::UserStateObserver>>(
                   builder.listener, &Auth::UserStateObserver::OnUserDeleted)));
  Auth::UserCredentials credentials;
  credentials.name = "builder";
  // This token makes the difference from the other tests: a login that carries one schedules the
  // check for a deleted member.
  credentials.workspaceAccessToken = link.token;
  LogIn(builder, credentials);
  ASSERT_EQ(clock_->HeldCount(), 1u);
  // The first check is due 20 seconds after the login.
  EXPECT_EQ(*clock_->NextDue() - clock_->Elapsed(), std::chrono::milliseconds(20000));

  // A check while the member exists changes nothing and asks again later.
  LogCapture capture(builder.name);
  // Runs the check now, without real waiting.
  ASSERT_TRUE(clock_->DeliverNext());
  ASSERT_TRUE(capture.WaitFor("The logged-in member still exists.")) << capture.Joined();
  EXPECT_NE(LoggedIn(builder), nullptr);
  // The delivered check is used up and has put its successor on the clock, so the count is again 1
  // and not 2.
  EXPECT_EQ(clock_->HeldCount(), 1u);

  // The removal itself tells the session nothing; it is found by the next check.
  service_.RemoveMember(workspaceId_, account.member.memberId);
  ASSERT_TRUE(clock_->DeliverNext());
  // Waits for the notice first, because the check runs in the session's own time after it has been
  // delivered.
  ASSERT_TRUE(builder.deleted->WaitFor(1));
  EXPECT_EQ(LoggedOutText(builder), "There's no logged in user!");
  EXPECT_EQ(clock_->HeldCount(), 0u) << "no further check";
  // 4 is Poco's warning priority.
  EXPECT_EQ(capture.Count(4, "no longer exists; logging out."), 1) << capture.Joined();
}

TEST_F(UserSessionActorTest, TheShareListIsLoggedAtDebugRevocationsGoThroughTheSessionAndAStopLogsOut) {
  CacheClient& writer = AddClient(1);
  CacheClient& client = AddClient(2);
  const ActorRef granter = StartGranter(writer);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    keys.Hold(Uuid(bobMember_.principalId), service_.MemberPrivateKeyPem(bobMember_.memberId));
    manager.PutAccessEntry(Uuid(bobMember_.principalId), Plans(), nullptr);
  });
  // Granted and synchronised before Bob's side starts, so his login already finds the share.
  Sync(writer);
  UserSide bob = StartSide(client, kBob, bobMember_);
  LogIn(bob, CredentialsOf(bob, kBob));

  // Begins after the login, so the lines counted belong to the ListShares call below.
  LogCapture capture(bob.name);
  EXPECT_EQ(CallExternal(0, bob.session, &Auth::UserSession::ListShares).size(), 1u);
  EXPECT_EQ(capture.Count(7, "Loaded 1 shares."), 1) << capture.Joined();
  EXPECT_EQ(capture.Count(7, "Loaded share " + kPlans.ToString()), 1) << capture.Joined();

  // Names the principals whose entries go, here Bob alone. The entry was written by another
  // client, yet Bob's session can revoke it.
  CallExternal(
      0, bob.session, &Auth::UserSessionControl::RevokeAccessEntries, kPlans,
      std::optional<std::vector<Auth::PrincipalId>>(std::vector<Auth::PrincipalId>{Uuid(bobMember_.principalId)}));
  capture.Clear();
  // No Sync lies in between: the session sees its own revocation in the local store at once.
  EXPECT_TRUE(CallExternal(0, bob.session, &Auth::UserSession::ListShares).empty());
  EXPECT_EQ(capture.Count(7, "Loaded 0 shares."), 1) << capture.Joined();
  // The blank at the end matters: it matches the line for a single share but not the summary
  // "Loaded 0 shares."
  EXPECT_EQ(capture.Count(7, "Loaded share "), 0);

  capture.Clear();
  // Nobody calls Logout here; stopping the actor has to do it. The call waits for the stop, so the
  // log line is there when it is counted.
  System().StopActor(bob.session, test_support::kDeadline);
  EXPECT_EQ(capture.Count(5, std::string(kBob) + " logged out."), 1) << capture.Joined();
}

TEST_F(UserSessionActorTest, EachPrivilegeHandlerIsToldOnceAfterEveryKeyChangeUntilItIsRemoved) {
  CacheClient& client = AddClient(2);
  UserSide bob = StartSide(client, kBob, bobMember_);
  UserSide other = StartSide(client, kAnn, annMember_);  // only its listener is used
  using Handler = ActorEventHandler<Auth::UserStateObserver, bool>;
  const auto first = std::make_shared<Handler>(bob.listener, &Auth::UserStateObserver::OnAdminStatusChanged);
  const auto second = std::make_shared<Handler>(other.listener, &Auth::UserStateObserver::OnAdminStatusChanged);
  // Adding and removing take the same arguments, so a flag picks the method and both go through
  // one call.
  const auto subscribe = [&](const std::shared_ptr<Handler>& handler, bool add) {
    CallExternal(0, bob.session,
                 add ? &Auth::UserStateObservable::AddPrivilegeChangedHandler
                     : &Auth::UserStateObservable::RemovePrivilegeChangedHandler,
                 std::shared_ptr<EventHandlerBase<bool>>(handler));
  };
  subscribe(second, false);  // not there: nothing changes
  subscribe(first, true);
  subscribe(second, true);
  // Equal to the first handler in listener and method, though a new object; it must not bring a
  // second notice.
  subscribe(std::make_shared<Handler>(bob.listener, &Auth::UserStateObserver::OnAdminStatusChanged), true);
  LogIn(bob, CredentialsOf(bob, kBob));

  // The identity service's refresh, run now: it tells the session of the
  // key it gained.
  const std::string group = service_.AddGroup(workspaceId_);
  service_.AddToGroup(group, bobMember_.principalId);
  // Runs the refresh directly, so the test does not depend on the interval; the session hears of
  // the change from it.
  CallExternal(0, bob.identity, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1});
  ASSERT_TRUE(bob.admin->WaitFor(1));
  ASSERT_TRUE(other.admin->WaitFor(1));

  // Removes by an equal handler, not by the object that was added, so callers need not keep the
  // original.
  subscribe(std::make_shared<Handler>(bob.listener, &Auth::UserStateObserver::OnAdminStatusChanged), false);
  service_.RemoveFromGroup(group, bobMember_.principalId);
  CallExternal(0, bob.identity, &Auth::IdServiceInternal::RefreshCryptos, uint64_t{1});
  // The second listener is the marker: once its second notice is in, the round of notices has
  // reached it.
  ASSERT_TRUE(other.admin->WaitFor(2));
  // The first listener's notices would have been sent before the second's.
  EXPECT_EQ(bob.admin->Size(), 1u) << "the removed handler hears nothing more";
  EXPECT_FALSE(other.admin->At(1));
}

TEST_F(UserSessionActorTest, AKeyTooShortToNameAPrincipalDoesNotEndItsTransaction) {
  CacheClient& writer = AddClient(1);
  CacheClient& client = AddClient(2);
  const ActorRef granter = StartGranter(writer);
  OnGranter(granter, [&](Sealer& keys, Auth::AccessManager& manager) {
    keys.Hold(Uuid(bobMember_.principalId), service_.MemberPrivateKeyPem(bobMember_.memberId));
    // A real entry is needed, so that handling the good key has a share to deliver.
    manager.PutAccessEntry(Uuid(bobMember_.principalId), Plans(), nullptr);
  });
  Sync(writer);
  UserSide bob = StartSide(client, kBob, bobMember_);
  LogIn(bob, CredentialsOf(bob, kBob));
  // Takes up the login's list, so delivery 1 can come only from the transaction below.
  ASSERT_TRUE(bob.shares->WaitFor(1));

  // As the store hands a transaction of another client's keys on.
  auto shortKey = std::make_shared<MetaStoreRemoteUpdate>();
  // Begins with the same 16 as an access entry's key, but a small number follows where the
  // principal should be.
  shortKey->key = BuildTuple({TupleElement(uint8_t{16}), TupleElement(uint8_t{2})});
  auto entry = std::make_shared<MetaStoreRemoteUpdate>();
  entry->key = Auth::MakeAccessEntryKey(16, Uuid(bobMember_.principalId), kPlans);
  // The short key goes first on purpose: if it threw, the entry behind it would be lost and no
  // second list would come.
  CallExternal(0, bob.session, &MetaStoreObserver::OnRemoteUpdates,
               MetaStoreObserver::MetaStoreTransaction{shortKey, entry});
  ASSERT_TRUE(bob.shares->WaitFor(2)) << "the entry after the short key is handled";
  // The list is read again in full, so it holds the one share granted above.
  EXPECT_EQ(bob.shares->At(1).size(), 1u);
}

}  // namespace
