// Single sign-on through the hub for tests: the kelsum key entries live in
// the hub's metadata store (LMDB), added and listed over TLS on 127.0.0.1 by
// its stored procedures; the principals live behind the hub's principal
// service, reached through the client's principal-manager proxy. An
// administrator's client sets the keys up and adds secrets; another client
// lists them and logs a single-sign-on user in with the right secret only;
// the token check asks a real server session. The single-sign-on key
// records that the clients read directly stand in one local metadata store,
// as each client's synchronised copy of the kelsum's metadata holds them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Auth/V6/PrincipalManager.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "HubClient.h"
#include "HubSessions.h"
#include "LogCapture.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "PrincipalTestKelsum.h"
#include "ServiceTestSupport.h"
#include "Session/AuthProxy.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestSession.h"
#include "ThrownBy.h"

namespace {

using namespace std::chrono_literals;
using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::ClientPrincipalManagerImpl;
using Auth::V6::ClientPrincipalManagerParams;
using Auth::V6::KelsumKeyEntry;
using Auth::V6::PrincipalManager;
using Auth::V6::PrincipalManagerParams;
using PrincipalTest::MessageOf;
using PrincipalTest::TestSession;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

const PrincipalKey kRoot{"root", "", PrincipalType::User};
const PrincipalKey kAlice{"alice", "", PrincipalType::User};
const PrincipalKey kSam{"sam", "sso", PrincipalType::User};
// The identity provider's token pair for sam that the hub logs in.
constexpr char kSamIdToken[] = "sam's id token";
constexpr char kSamAccessToken[] = "sam's access token";
const PrincipalKey kCrew{"crew", "sso", PrincipalType::Group};

std::string Text(const SecureString& secret) { return std::string(secret.data(), secret.size()); }

/// The original message of the E the action throws; empty when it throws
/// nothing.
template <typename E>
std::string RefusalIfAny(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return GetOriginalExceptionMessage(e);
  }
  return std::string();
}

std::string FileBytes(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The kelsum's stored procedures as a client runs them: each call is one
/// awaited procedure request to the hub's metadata store through the
/// client's proxy, its answer read in plain form.
class HubProcedures final : public MetaStoreBase {
 public:
  explicit HubProcedures(ActorRef proxy) : proxy_(std::move(proxy)) {}

  MetaStoreProcResult InvokeProc(const ProcParams& params) override {
    const StageProcResult answer = AwaitCallInCurrentActor(proxy_, &SyncStore::InvokeStageProc, params);
    return MetaStoreCommon::UnboxProcResult(answer);
  }

 private:
  ActorRef proxy_;
};

class SingleSignOnHubTest : public ::testing::Test {
 protected:
  SingleSignOnHubTest()
      : hub_(Options()), client_(std::make_unique<TestHub::HubClient>(hub_.CaPem(), kKelsum, hub_.Port())) {
    runner_ = Create("Runner", [] { return new callable_test::RunnerActor(); });
  }
  ~SingleSignOnHubTest() override {
    // The managers and the procedure stores hold references into the
    // client's system, which stops with it.
    managers_.clear();
    legacy_.clear();
    procedures_.clear();
    client_.reset();
  }

  TestHub::HubOptions Options() const {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.ssoLogins = {TestHub::HubSsoLogin{SecureString(kSamIdToken), SecureString(kSamAccessToken), "sam"}};
    return options;
  }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return client_->System().CreateActorOf(client_->System().GetDispatcher(), name, std::move(builder));
  }

  /// Runs `work` inside a call of the runner, bounded (FinishRunnerCall).
  void Run(const std::function<void()>& work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    callable_test::FinishRunnerCall(MakeExternalCall(0, runner_, &callable_test::Runner::Run, work),
                                    client_->System(), runner_, file, line);
  }

  template <typename E>
  std::string Refusal(const std::function<void()>& action, const char* file = __builtin_FILE(),
                      int line = __builtin_LINE()) {
    std::string message;
    Run([&] { message = MessageOf<E>(action); }, file, line);
    return message;
  }

  /// A procedure store of its own proxy to the hub's metadata store.
  MetaStoreBase* Procedures(const std::string& name) {
    ActorRef service = client_->Service("KeyStoreService");
    ActorRef proxy = Create(name, [=] { return new MetaStoreProxy(service, nullptr, nullptr); });
    procedures_.push_back(std::make_unique<HubProcedures>(proxy));
    return procedures_.back().get();
  }

  /// A principal-manager proxy carrying a session token of `login` (none:
  /// no token).
  ActorRef PrincipalService(const std::string& name, const std::string& login) {
    ActorRef heartbeat = Create(name + "Heartbeat", [] { return new service_test::HeartbeatSource(); });
    ActorRef session;
    if (!login.empty()) {
      const TestHub::HubTokens tokens(TestHub::HubTokens::LoadOrMakeKey((dir_.Path() / "hub").string()));
      const std::string token = Text(tokens.Issue("session", login));
      session = Create(name + "Session", [token] { return new service_test::SessionSource(token); });
    }
    ActorRef service = client_->Service("PrincipalManagerService");
    return Create(name, [=] { return new Auth::V6::PrincipalManagerProxy(service, heartbeat, session); });
  }

  /// A server session of the client, holding `ssoToken` when it is not
  /// empty: the hub refuses that single-sign-on login, and the session keeps
  /// the token it was given.
  ActorRef ServerSession(const std::string& name, const std::string& ssoToken) {
    ActorRef sessionService = client_->Service("SessionService");
    ActorRef authService = client_->Service("AuthService");
    ActorRef sessionProxy = Create(name + "SessionProxy", [=] { return CreateSessionProxy(sessionService); });
    ActorRef authProxy = Create(name + "AuthProxy", [=] { return CreateAuthProxy(authService); });
    ActorRef session = Create(
        name, [=] { return new ServerSessionActor(nullptr, kKelsum, ActorRefWeak(), sessionProxy, authProxy); });
    if (!ssoToken.empty()) {
      EXPECT_THROW(CallExternal(0, session, &ServerSessionLogins::SsoLogin,
                                UserTokens{SecureString("id"), SecureString(ssoToken)}),
                   UnauthorizedException);
    }
    return session;
  }

  ClientPrincipalManagerImpl& Client(NodeId node, TestSession& session, ActorRef principalService,
                                     MetaStoreBase* procedures, ActorRef serverSession = nullptr) {
    ClientPrincipalManagerParams params;
    params.version = KelsumVersion::V6;
    params.helper = kelsum_.Helper();
    params.session = &session;
    params.isAdmin = [] { return false; };
    params.metadata = &kelsum_.Store();
    params.singleSignOn.procedures = procedures;
    params.singleSignOn.serverSession = std::move(serverSession);
    params.principalService = std::move(principalService);
    params.node = node;
    params.scram = true;
    managers_.push_back(std::make_unique<ClientPrincipalManagerImpl>(params));
    return *managers_.back();
  }

  static Auth::UserCredentials Credentials(const PrincipalKey& key, const std::string& secret) {
    Auth::UserCredentials credentials;
    static_cast<PrincipalKey&>(credentials) = key;
    credentials.password = SecureString(secret);
    return credentials;
  }

  /// The administrator alice (made so by the root user) logs in on the
  /// administrator's client, sets up single sign-on, and makes sam a member
  /// of crew; both get their keys under the kelsum's single-sign-on key
  /// pair.
  ClientPrincipalManagerImpl& AdministratorClient(TestSession& session) {
    ClientPrincipalManagerImpl& admin =
        Client(7, session, PrincipalService("AdminPrincipals", "alice"), Procedures("AdminProcedures"));
    Run([&] {
      admin.CreateFirstUser(master_, User(kRoot, "root password"));
      admin.ResetPrincipalCache();
      admin.CreateUser(master_, User(kAlice, "alice password"));
      session.user = admin.CryptoUnlock(Credentials(kRoot, "root password"));
      admin.SetAdmin(kAlice, master_, true);
      session.user = admin.CryptoUnlock(Credentials(kAlice, "alice password"));
      admin.SetUpSsoKeys(configKey_, admin.GetMasterKey());
      ssoPrivateKey_ = Text(admin.GetSsoPrivateKey());
      samId_ = admin.CreateSsoUser({kSam, {}}).id;
      crewId_ = admin.CreateSsoGroup({kCrew.name, kCrew.provider, {}}).id;
      admin.EnsureSsoPrincipalCrypto(kSam);
      admin.EnsureSsoPrincipalCrypto(kCrew);
      admin.AddSsoUserToGroup(kSam, kCrew);
      samPrivateKey_ = admin.OpenPrincipalKeyPair(master_, kSam)->ExportKeyPair().second;
      crewPrivateKey_ = admin.OpenPrincipalKeyPair(master_, kCrew)->ExportKeyPair().second;
    });
    EXPECT_FALSE(ssoPrivateKey_.empty());
    return admin;
  }

  Auth::V6::UserParams User(const PrincipalKey& key, const std::string& password) const {
    Auth::V6::UserParams params;
    params.key = key;
    params.password = SecureString(password);
    params.configKey = configKey_;
    return params;
  }

  TempDir dir_;
  TestHub::Hub hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef runner_;
  PrincipalTest::PrincipalTestKelsum kelsum_;
  std::vector<std::unique_ptr<HubProcedures>> procedures_;
  std::vector<std::unique_ptr<ClientPrincipalManagerImpl>> managers_;
  std::vector<std::unique_ptr<PrincipalManager>> legacy_;
  const SecureString master_ = AESCrypto().GenerateKey();
  const SecureString configKey_ = AESCrypto().GenerateKey();
  std::string ssoPrivateKey_;
  std::string samPrivateKey_;
  std::string crewPrivateKey_;
  boost::uuids::uuid samId_{};
  boost::uuids::uuid crewId_{};
};

TEST_F(SingleSignOnHubTest, AUserLogsInOnAnotherClientWithAnAcceptedSecretOnlyAndNoSecretIsLoggedOrStored) {
  LogCapture all;
  TestSession adminSession;
  ClientPrincipalManagerImpl& admin = AdministratorClient(adminSession);
  // Single-sign-on secrets are AES-256 keys: 32 bytes each.
  const std::string first = "first sso secret of the kelsum!!";
  const std::string second = "second sso secret of the kelsum!";
  ASSERT_EQ(first.size(), 32U);
  ASSERT_EQ(second.size(), 32U);
  Run([&] {
    admin.AddKelsumKey(SecureString(first));
    admin.AddKelsumKey(SecureString(second));
  });

  // Another client, which holds the kelsum's principals but nobody's keys.
  TestSession ssoSession;
  ClientPrincipalManagerImpl& other =
      Client(8, ssoSession, PrincipalService("OtherPrincipals", ""), Procedures("OtherProcedures"));
  Run([&] {
    other.Cache().EnsureLoaded();
    const std::vector<KelsumKeyEntry> entries = other.LoadKelsumKeyEntries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_NE(entries[0].id, entries[1].id);
    for (const KelsumKeyEntry& entry : entries) {
      EXPECT_EQ(entry.number, 1U);
      EXPECT_FALSE(entry.envelope.descriptor.empty());
    }
  });

  struct Case {
    const char* name;
    PrincipalKey key;
    std::string secret;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"the second secret", kSam, second, true},
      {"the first secret, the provider in capitals", PrincipalKey{"Sam", "SSO", PrincipalType::User}, first, true},
      {"a secret the kelsum never accepted", kSam, std::string(32, 'g'), false},
      {"a prefix of an accepted secret", kSam, first.substr(0, 10), false},
      {"the empty secret", kSam, "", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::shared_ptr<Auth::LoggedInUser> user;
    std::string refusal;
    Run([&] {
      refusal =
          RefusalIfAny<InvalidKelsumKeyException>([&] { user = other.CryptoUnlock(Credentials(c.key, c.secret)); });
    });
    if (!c.opens) {
      EXPECT_EQ(refusal, "Invalid Kelsum key.") << c.name;
      EXPECT_EQ(log.Count("Failed to decrypt ssoKey"), 2) << c.name << log.Joined();
      continue;
    }
    ASSERT_NE(user, nullptr) << c.name << refusal;
    EXPECT_EQ(user->id, samId_) << c.name;
    EXPECT_EQ(user->name, "sam") << c.name;
    const auto& crypto = static_cast<const Auth::UserCryptoConfig&>(*user->crypto);
    EXPECT_EQ(crypto.GetKelsumKey(), configKey_) << c.name;
    EXPECT_EQ(Text(crypto.GetConfigPrivateKey()), ssoPrivateKey_) << c.name;
    EXPECT_EQ(crypto.ExportUserKeyPair().second, samPrivateKey_) << c.name;
    EXPECT_EQ(log.Count("Failed to decrypt ssoKey"), 1) << c.name << log.Joined();
  }

  // Logged in, sam holds crew's private key through the single-sign-on key
  // pair, and none through memberships of its own.
  Run([&] {
    ssoSession.user = other.CryptoUnlock(Credentials(kSam, second));
    const std::vector<Auth::V6::GroupKey> keys = other.GetSsoGroupKeys();
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(keys[0].first, crewId_);
    EXPECT_EQ(Text(keys[0].second), crewPrivateKey_);
  });

  // Neither secret nor the key they protect is on disk, on the hub or in the
  // clients' metadata, nor in any line logged.
  kelsum_.Store().Flush();
  const std::string hubBytes = FileBytes(dir_.Path() / "hub" / "metastore" / kKelsum / "data.mdb");
  const std::string localBytes = kelsum_.DataFileBytes();
  ASSERT_FALSE(hubBytes.empty());
  const std::string keyBody = ssoPrivateKey_.substr(40, 48);
  for (const std::string& secret : {first, second, keyBody, samPrivateKey_.substr(40, 48)}) {
    EXPECT_EQ(hubBytes.find(secret), std::string::npos);
    EXPECT_EQ(localBytes.find(secret), std::string::npos);
    for (const auto& [priority, line] : all.Lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(SingleSignOnHubTest, TheTokenMustBeTheOneTheServerSessionHoldsWholeAndNotEmpty) {
  TestSession adminSession;
  ClientPrincipalManagerImpl& admin = AdministratorClient(adminSession);
  const std::string secret = "the kelsum's one sso secret.....";
  Run([&] { admin.AddKelsumKey(SecureString(secret)); });
  const std::string token = "sam's single sign-on access token";

  struct Case {
    const char* name;
    std::string held;   // by the server session; empty: it holds none
    std::string given;  // to the check
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the token itself", token, token, true},
      {"a prefix", token, token.substr(0, token.size() - 1), false},
      {"a longer text", token, token + "!", false},
      {"one byte changed", token, "Sam's single sign-on access token", false},
      {"nothing given", token, "", false},
      {"no token held, nothing given", "", "", false},
      {"no token held", "", token, false},
  };
  int sessions = 0;
  for (const Case& c : cases) {
    TestSession ssoSession;
    ClientPrincipalManagerImpl& other =
        Client(8, ssoSession, PrincipalService("Principals" + std::to_string(sessions), ""),
               Procedures("Procedures" + std::to_string(sessions)),
               ServerSession("ServerSession" + std::to_string(sessions), c.held));
    ++sessions;
    Run([&] {
      other.Cache().EnsureLoaded();
      ssoSession.user = other.CryptoUnlock(Credentials(kSam, secret));
    });
    std::string refusal;
    Run([&] {
      refusal =
          RefusalIfAny<WrongCredentialsException>([&] { other.CheckCurrentUserSsoToken(SecureString(c.given)); });
    });
    EXPECT_EQ(refusal.empty(), c.accepted) << c.name << ": " << refusal;
    if (!c.accepted) {
      EXPECT_EQ(refusal, "Hmm, that didn't work. Please check your username / password.") << c.name;
    }
  }

  // A user of the kelsum's own store has no single-sign-on token to show,
  // whatever the session holds.
  TestSession rootSession;
  ClientPrincipalManagerImpl& rootClient = Client(9, rootSession, PrincipalService("RootPrincipals", "root"),
                                                  Procedures("RootProcedures"), ServerSession("RootSession", token));
  Run([&] { rootSession.user = rootClient.CryptoUnlock(Credentials(kRoot, "root password")); });
  EXPECT_EQ(Refusal<WrongCredentialsException>([&] { rootClient.CheckCurrentUserSsoToken(SecureString(token)); }),
            "Hmm, that didn't work. Please check your username / password.");
}

TEST_F(SingleSignOnHubTest, ASecretOnlyAnAdministratorsKeyCanAddAndOnlyWithTheKeysSetUp) {
  TestSession adminSession;
  ClientPrincipalManagerImpl& admin = AdministratorClient(adminSession);
  // A client whose user holds no single-sign-on private key stores nothing.
  TestSession plainSession;
  ClientPrincipalManagerImpl& plain =
      Client(8, plainSession, PrincipalService("PlainPrincipals", "bob"), Procedures("PlainProcedures"));
  Run([&] {
    Auth::V6::UserParams bob;
    bob.key = PrincipalKey{"bob", "", PrincipalType::User};
    bob.password = SecureString("bob password");
    bob.configKey = configKey_;
    admin.CreateUser(master_, bob);
  });
  Run([&] {
    plainSession.user =
        plain.CryptoUnlock(Credentials(PrincipalKey{"bob", "", PrincipalType::User}, "bob password"));
  });
  EXPECT_EQ(Refusal<InvalidStateException>([&] { plain.AddKelsumKey(SecureString(std::string(32, 's'))); }),
            "The logged-in user holds no single-sign-on key");
  Run([&] { EXPECT_TRUE(plain.LoadKelsumKeyEntries().empty()); });
  // Without kelsum key entries nobody logs in with single sign-on.
  TestSession ssoSession;
  ClientPrincipalManagerImpl& other =
      Client(9, ssoSession, PrincipalService("OtherPrincipals", ""), Procedures("OtherProcedures"));
  Run([&] { other.Cache().EnsureLoaded(); });
  EXPECT_EQ(Refusal<InvalidKelsumKeyException>([&] { other.CryptoUnlock(Credentials(kSam, std::string(32, 's'))); }),
            "Invalid Kelsum key.");
}

TEST_F(SingleSignOnHubTest, TheLegacyManagerAddsAndOpensEntriesOnTheSameProcedures) {
  TestSession session;
  PrincipalManagerParams params;
  params.sessionInfo = &session;
  params.metaStore = &kelsum_.Store();
  params.keyValueHelper = kelsum_.Helper();
  params.kelsumVersion = KelsumVersion::V6;
  params.singleSignOn.procedures = Procedures("LegacyProcedures");
  params.singleSignOn.serverSession = ServerSession("LegacySession", "legacy token");
  legacy_.push_back(std::make_unique<PrincipalManager>(params));
  PrincipalManager& legacy = *legacy_.back();
  const std::string secret = "the legacy client's sso secret..";
  std::string samKey;
  Run([&] {
    Auth::V6::UserParams root;
    root.key = kRoot;
    root.password = SecureString("root password");
    root.configKey = configKey_;
    root.masterKey = master_;
    legacy.CreateRootUser(master_, root);
    session.user = legacy.CryptoUnlock(Credentials(kRoot, "root password"));
    // Before the kelsum has its single-sign-on key pair nobody holds a key
    // to add, and nothing is stored.
    EXPECT_EQ(MessageOf<InvalidStateException>([&] { legacy.SetSsoSecret(SecureString(std::string(32, 'e'))); }),
              "The logged-in user holds no single-sign-on key");
    EXPECT_TRUE(legacy.LoadKelsumKeyEntries().empty());
    legacy.StoreSsoConfigKey(configKey_, legacy.LoadMasterKey());
    legacy.CreateSsoUser({kSam, {}});
    legacy.EnsureSsoPrincipalKeys(kSam);
    samKey = legacy.GetPrincipalCryptoByKey(master_, kSam)->ExportKeyPair().second;
    legacy.SetSsoSecret(SecureString(secret));
    EXPECT_TRUE(legacy.LoadCurrentUserSsoGroupSecrets().empty());
  });

  // The client manager reads the entry the legacy one added.
  TestSession otherSession;
  ClientPrincipalManagerImpl& other =
      Client(8, otherSession, PrincipalService("OtherPrincipals", ""), Procedures("OtherProcedures"));
  Run([&] { EXPECT_EQ(other.LoadKelsumKeyEntries().size(), 1U); });

  EXPECT_EQ(
      Refusal<InvalidKelsumKeyException>([&] { legacy.CryptoUnlock(Credentials(kSam, std::string(32, 'n'))); }),
      "Invalid Kelsum key.");
  Run([&] {
    session.user = legacy.CryptoUnlock(Credentials(kSam, secret));
    const auto& crypto = static_cast<const Auth::UserCryptoConfig&>(*session.user->crypto);
    EXPECT_EQ(crypto.GetKelsumKey(), configKey_);
    EXPECT_EQ(crypto.ExportUserKeyPair().second, samKey);
    legacy.CheckCurrentUserSsoToken(SecureString("legacy token"));
  });
  EXPECT_EQ(Refusal<WrongCredentialsException>([&] { legacy.CheckCurrentUserSsoToken(SecureString("legacy")); }),
            "Hmm, that didn't work. Please check your username / password.");
}

TEST_F(SingleSignOnHubTest, TheHubStoresAnEntryInThePrincipalLayoutAndRefusesArgumentsThatDoNotDecode) {
  const auto& helper = *kelsum_.Helper();
  MetaStoreBase* procedures = Procedures("Procedures");
  Auth::V6::KeyEnvelope encrypted;
  encrypted.payload = MutableBuffer(MemRange("cipher bytes", 12));
  encrypted.descriptor = "initialisation vector";
  const Tuple argument = helper.MakeKelsumKeyArgument(encrypted, 1);
  EXPECT_EQ(argument.ToString(), "((636970686572206279746573, \"initialisation vector\"), 1)");

  const std::vector<Tuple> malformed = {
      Tuple(),
      BuildTuple({uint8_t{1}}),
      BuildTuple({std::string("cipher"), uint8_t{1}}),
      BuildTuple({BuildTuple({std::string("cipher")}), uint8_t{1}}),
      BuildTuple({BuildTuple({std::string("cipher"), std::string("iv")}), std::string("1")}),
      BuildTuple({BuildTuple({uint8_t{7}, std::string("iv")}), uint8_t{1}}),
      BuildTuple({BuildTuple({std::string("cipher"), std::string("iv"), std::string("x")}), uint8_t{1}}),
  };
  Run([&] {
    for (const Tuple& bad : malformed) {
      const Thrown thrown =
          ThrownBy<InvalidArgumentException>([&] { procedures->InvokeProc(ProcParams("SetKelsumKey", bad)); });
      EXPECT_TRUE(thrown.thrown) << bad.ToString();
      EXPECT_NE(thrown.message.find("Malformed kelsum key argument"), std::string::npos) << thrown.message;
    }
    procedures->InvokeProc(ProcParams("SetKelsumKey", argument, Tuple()));
    MetaStoreProcResult answer = procedures->InvokeProc(ProcParams("ListKelsumKeys"));
    ASSERT_EQ(answer.dataSets.size(), 1U);
    std::vector<std::pair<Tuple, Tuple>> entries;
    auto& it = *answer.dataSets[0].iterator;
    for (it.MoveFirst(); it.IsValid(); it.MoveNext()) {
      entries.emplace_back(Tuple(it.GetKey()), Tuple(it.GetValue()));
    }
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(helper.IsKelsumKeyEntryKey(entries[0].first));
    EXPECT_EQ(entries[0].first.Size(), 3U);
    // Stored the other way round: the initialisation vector first.
    EXPECT_EQ(PrincipalTest::Hex(entries[0].second),
              PrincipalTest::Hex(helper.MakeKelsumKeyEntryValue(encrypted, 1)));
    EXPECT_EQ(ConstTuple(entries[0].second).ToString(),
              "((696E697469616C69736174696F6E20766563746F72, 636970686572206279746573), 1)");
  });
}

TEST_F(SingleSignOnHubTest, TheHubLogsInOnlyTheTokenPairItKnowsAndServesThatUsersLoginItemsToItsSession) {
  TestSession adminSession;
  ClientPrincipalManagerImpl& admin = AdministratorClient(adminSession);
  const std::string secret = "the kelsum's one sso secret.....";
  Run([&] { admin.AddKelsumKey(SecureString(secret)); });

  struct Case {
    const char* name;
    std::string idToken;
    std::string accessToken;
  };
  const std::vector<Case> refused = {
      {"an unknown pair", "forged id", "forged access"},
      {"the access token of another pair", kSamIdToken, "forged access"},
      {"the ID token of another pair", "forged id", kSamAccessToken},
      {"the pair swapped", kSamAccessToken, kSamIdToken},
      {"a prefix of the access token", kSamIdToken, std::string(kSamAccessToken).substr(0, 5)},
  };
  ActorRef sessionService = client_->Service("SessionService");
  ActorRef authService = client_->Service("AuthService");
  int sessions = 0;
  auto newSession = [&] {
    const std::string name = "SsoSession" + std::to_string(++sessions);
    ActorRef sessionProxy = Create(name + "SessionProxy", [=] { return CreateSessionProxy(sessionService); });
    ActorRef authProxy = Create(name + "AuthProxy", [=] { return CreateAuthProxy(authService); });
    return Create(name,
                  [=] { return new ServerSessionActor(nullptr, kKelsum, ActorRefWeak(), sessionProxy, authProxy); });
  };
  for (const Case& c : refused) {
    const ActorRef session = newSession();
    EXPECT_THROW(CallExternal(0, session, &ServerSessionLogins::SsoLogin,
                              UserTokens{SecureString(c.idToken), SecureString(c.accessToken)}),
                 UnauthorizedException)
        << c.name;
    EXPECT_EQ(CallExternal(0, session, &ServerSession::GetSessionToken), "") << c.name;
  }

  // The known pair: a session of sam, of the single sign-on provider, to
  // which the principal service lists sam's own login items, so that sam
  // logs in on a client that never loaded the kelsum's principals.
  const ActorRef session = newSession();
  EXPECT_TRUE(CallExternal(0, session, &ServerSessionLogins::SsoLogin,
                           UserTokens{SecureString(kSamIdToken), SecureString(kSamAccessToken)}));
  EXPECT_NE(CallExternal(0, session, &ServerSession::GetSessionToken), "");
  ActorRef heartbeat = Create("SsoHeartbeat", [] { return new service_test::HeartbeatSource(); });
  ActorRef principals = client_->Service("PrincipalManagerService");
  ActorRef proxy =
      Create("SsoPrincipals", [=] { return new Auth::V6::PrincipalManagerProxy(principals, heartbeat, session); });
  TestSession ssoSession;
  ClientPrincipalManagerImpl& other = Client(8, ssoSession, proxy, Procedures("SsoProcedures"), session);
  Run([&] { ssoSession.user = other.CryptoUnlock(Credentials(kSam, secret)); });
  ASSERT_NE(ssoSession.user, nullptr);
  EXPECT_EQ(ssoSession.user->id, samId_);
}

}  // namespace
