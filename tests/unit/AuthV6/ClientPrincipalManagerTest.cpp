// The client principal manager over its principal cache and the principal
// service's actor, whose records live in a real metadata store, with real
// key pairs: users and groups created with their keys, logins with right and
// wrong passwords, the administrator role and the master key it carries,
// group keys handed to members, password changes, the refusals that write
// nothing, and the remote changes that leave the cache stale.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "CallableTestSupport.h"
#include "LogCapture.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Auth/V6/ClientPrincipalManagerImpl.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "PrincipalServiceActor.h"
#include "PrincipalTestKelsum.h"
#include "TestSession.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::ClientPrincipalCache;
using Auth::V6::ClientPrincipalManagerImpl;
using Auth::V6::ClientPrincipalManagerParams;
using Auth::V6::UserParams;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalServiceActor;
using PrincipalTest::PrincipalTestKelsum;
using PrincipalTest::ServiceControl;
using PrincipalTest::TestSession;

// The provider is empty and the names are lower case. Tests that spell them "ROOT" or "ALICE" do
// so to show that a lookup or a refusal ignores case.
const PrincipalKey kRoot{"root", "", PrincipalType::User};
const PrincipalKey kAlice{"alice", "", PrincipalType::User};
const PrincipalKey kStaff{"staff", "", PrincipalType::Group};

// Each test gets a fresh store, one service actor over it and fresh keys, so nothing carries over
// between tests. Managers are made per test, and several can share the one service, which is how a
// second client is played.
class ClientPrincipalManagerTest : public callable_test::SystemFixture {
 protected:
  ClientPrincipalManagerTest() {
    // The factory lambda reads kelsum through this. Members are initialised before the constructor
    // body runs, so kelsum exists by the time the actor can be created.
    service = system_.CreateActorOf(system_.GetDispatcher(), "PrincipalService",
                                    [this] { return new PrincipalServiceActor(kelsum.Principals()); });
  }
  // The actor works on kelsum's data, so it is stopped in the destructor body, which runs before
  // the members are destroyed.
  ~ClientPrincipalManagerTest() override { system_.StopActor(service, std::chrono::seconds(60)); }

  // The manager keeps a raw pointer to the session, so a test has to declare the session before
  // the manager for it to be destroyed after it. The node tells this client's login items from
  // those of other clients: with node 7, a key from MakeLoginItemKey(id, 7) is its own and one
  // with 9 is not.
  std::unique_ptr<ClientPrincipalManagerImpl> MakeManager(KelsumVersion version, TestSession& session,
                                                          NodeId node = 7, bool admin = false) {
    ClientPrincipalManagerParams params;
    params.version = version;
    params.helper = kelsum.Helper();
    params.session = &session;
    // This is a fixed answer given by the test. It does not follow the role that SetAdmin stores,
    // so a test that depends on the answer has to pass it in.
    params.isAdmin = [admin] { return admin; };
    params.metadata = &kelsum.Store();
    params.principalService = service;
    params.node = node;
    params.scram = true;
    return std::make_unique<ClientPrincipalManagerImpl>(params);
  }

  // The params' masterKey is left unset, so a user built from them starts without the
  // administrator role. A test that wants an administrator from the start sets masterKey itself.
  static UserParams User(const PrincipalKey& key, const std::string& password, const SecureString& configKey) {
    UserParams params;
    params.key = key;
    params.password = SecureString(password);
    params.configKey = configKey;
    return params;
  }

  static Auth::UserCredentials Credentials(const PrincipalKey& key, const std::string& password) {
    Auth::UserCredentials credentials;
    // The cast to the base assigns just the key part of the credentials and leaves their other
    // fields as they were.
    static_cast<PrincipalKey&>(credentials) = key;
    credentials.password = SecureString(password);
    return credentials;
  }
  /// Logs the user in with the password; the session then holds it.
  void LogIn(ClientPrincipalManagerImpl& manager, TestSession& session, const PrincipalKey& key,
             const std::string& password) {
    // The manager sees the new user through its session pointer, so later calls act for that user.
    // If CryptoUnlock throws, the assignment does not happen and the session keeps the user it
    // had.
    RunInActor([&] { session.user = manager.CryptoUnlock(Credentials(key, password)); });
  }

  /// The message of the E the action throws inside the actor.
  template <typename E>
  std::string Refusal(const std::function<void()>& action) {
    // The exception is caught inside the actor and its text carried out in a local, so the
    // comparison can be made in the test body.
    std::string message;
    RunInActor([&] { message = MessageOf<E>(action); });
    return message;
  }

  /// A kelsum with its root user and alice, both created by the manager.
  void CreateUsers(ClientPrincipalManagerImpl& manager) {
    // Root comes first, through its own method. The reset then empties the principal cache, so
    // alice's creation cannot lean on what creating root left there. Both ids are kept for the
    // tests, and nobody is logged in afterwards.
    RunInActor([&] {
      rootId = manager.CreateFirstUser(master, User(kRoot, "root password", configKey)).id;
      manager.ResetPrincipalCache();
      aliceId = manager.CreateUser(master, User(kAlice, "alice password", configKey)).id;
    });
  }

  PrincipalTestKelsum kelsum;
  ActorRef service;
  // Both keys are random and differ from each other, so a test that compares one of them cannot
  // pass by getting the other.
  const SecureString master = AESCrypto().GenerateKey();
  const SecureString configKey = AESCrypto().GenerateKey();
  // Both ids stay nil until CreateUsers or the test itself fills them.
  boost::uuids::uuid rootId{};
  boost::uuids::uuid aliceId{};
};

// Checks the login from both sides: what the right password gives back, and that neither the
// stored records nor a wrong password reveal it.
TEST_F(ClientPrincipalManagerTest, AUserUnlocksWithTheRightPasswordOnlyAndNoKeyIsStoredInTheClear) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  std::string alicePrivateKey;
  RunInActor([&] {
    rootId = manager->CreateFirstUser(master, User(kRoot, "root password", configKey)).id;
    manager->ResetPrincipalCache();
    auto created = manager->CreateUser(master, User(kAlice, "alice password", configKey));
    aliceId = created.id;
    // The private key is noted at creation, as the reference for the key pair that the login has
    // to recover and for the search through the records.
    alicePrivateKey = static_cast<Auth::UserCryptoConfig&>(*created.crypto).ExportUserKeyPair().second;
  });
  // The SCRAM record reached the service; the copy keeps principals only.
  EXPECT_TRUE(kelsum.Has(kelsum.Helper()->MakeScramKey(aliceId)));

  LogIn(*manager, session, kAlice, "alice password");
  // The lines below dereference the user, so the test has to end here when there is none.
  ASSERT_NE(session.user, nullptr);
  EXPECT_EQ(session.user->id, aliceId);
  EXPECT_EQ(session.user->name, "alice");
  const auto& crypto = static_cast<Auth::UserCryptoConfig&>(*session.user->crypto);
  // The login was given a name and a password and nothing else, so the config key and the private
  // key must have been recovered from what creation stored.
  EXPECT_EQ(crypto.GetKelsumKey(), configKey);
  EXPECT_EQ(crypto.ExportUserKeyPair().second, alicePrivateKey);
  RunInActor([&] { EXPECT_EQ(manager->GetConfigKey(), configKey); });

  // Neither the private key nor the keys it opens appear in any record.
  const std::string body = alicePrivateKey.substr(40, 48);
  // Records are compared as hex text. Dropping the first six characters of each packed tuple makes
  // a match independent of how the tuple begins, so a secret is also found further inside a longer
  // record. The keys are binary, so they are copied with their explicit size and a zero byte
  // cannot cut them short.
  const std::string secrets[] = {
      PrincipalTest::Hex(BuildTuple({body})).substr(6),
      PrincipalTest::Hex(BuildTuple({std::string(master.data(), master.size())})).substr(6),
      PrincipalTest::Hex(BuildTuple({std::string(configKey.data(), configKey.size())})).substr(6)};
  for (const std::string& record : kelsum.Records()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
  }

  // The wrong password is root's real one, which shows that a password valid for one user does not
  // open another.
  EXPECT_EQ(Refusal<WrongCredentialsException>([&] {
              Auth::UserCredentials wrong;
              static_cast<PrincipalKey&>(wrong) = kAlice;
              wrong.password = SecureString("root password");
              manager->CryptoUnlock(wrong);
            }),
            "Hmm, that didn't work. Please check your username / password.");
  // A failed login leaves the cache empty even though the login before it had succeeded. Later
  // tests rely on this when they log in again after a refusal.
  EXPECT_EQ(manager->Cache().GetState(), ClientPrincipalCache::State::Empty);
  EXPECT_EQ(Refusal<UserException>([&] {
              // An unknown name gets a message of its own, unlike the wrong password above. The
              // expected text describes a user with an empty provider.
              Auth::UserCredentials nobody;
              nobody.name = "nobody";
              nobody.password = SecureString("x");
              manager->CryptoUnlock(nobody);
            }),
            Auth::DescribePrincipalKey(PrincipalKey{"nobody", "", PrincipalType::User}) + " does not exist");
}

TEST_F(ClientPrincipalManagerTest, AUserWithoutAPasswordIsRefusedBeforeAnyNameCheckOrWrite) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  // The whole record list is compared at the end, so a changed record would fail the test just as
  // an added one would.
  const std::vector<std::string> before = kelsum.Records();
  RunInActor([&] {
    // The general message says nothing of the cause. The reason is in the extras, so both are
    // checked, and the reason is the password, not the name "admin".
    const Thrown thrown = ThrownBy<CryptoException>([&] {
      manager->CreateUser(master, User(PrincipalKey{"admin", "", PrincipalType::User}, "", configKey));
    });
    EXPECT_EQ(thrown.message, "Cryptographic exception.");
    EXPECT_EQ(thrown.extras, std::vector<std::string>{"Cannot create user without a password"});
  });
  EXPECT_EQ(kelsum.Records(), before);
}

TEST_F(ClientPrincipalManagerTest, AUserCreatedWithoutTheMasterKeyGetsNoAdministratorRoleInAnyFormat) {
  // Without the master key in its params a new user holds no role, not even
  // the older formats' empty one; SetAdmin gives it later.
  for (const KelsumVersion version : {KelsumVersion::V4, KelsumVersion::V6}) {
    // Each format needs a store of its own, so the fixture's kelsum and service are not used here.
    // The store is declared before the actor that refers to it.
    PrincipalTestKelsum own;
    // The version is part of the actor's name, which keeps the two rounds apart. The lambda holds
    // own by reference, so the actor must be stopped before this round's scope ends.
    ActorRef ownService = system_.CreateActorOf(system_.GetDispatcher(), "OwnService" + version.ToString(),
                                                [&own] { return new PrincipalServiceActor(own.Principals()); });
    TestSession session;
    ClientPrincipalManagerParams params;
    params.version = version;
    params.helper = own.Helper();
    params.session = &session;
    params.isAdmin = [] { return false; };
    params.metadata = &own.Store();
    params.principalService = ownService;
    params.node = 7;
    ClientPrincipalManagerImpl manager(params);
    const UserParams root = User(kRoot, "root password", configKey);
    boost::uuids::uuid id{};
    RunInActor([&] {
      id = manager.CreateFirstUser(master, root).id;
      // The stored field itself has to be empty. In V4 that differs from a revoked role, which
      // leaves an encrypted empty text behind.
      EXPECT_EQ(own.Helper()->GetAdminKey(manager.FindPrincipalRequired(kRoot)->GetValue()), "")
          << version.ToString();
    });
    // The service lists the login items of the user set here, so this has to come before a login
    // that loads them from the service.
    CallExternal(0, ownService, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(id));
    RunInActor([&] {
      session.user = manager.CryptoUnlock(Credentials(kRoot, "root password"));
      EXPECT_TRUE(manager.GetMasterKey().empty()) << version.ToString();
    });
    // This has to be reached in each round while own is still alive. An ASSERT in the loop body
    // would return early and skip it, which is why the checks above use EXPECT.
    system_.StopActor(ownService, std::chrono::seconds(60));
  }
}

// Adds the format as a parameter to the same fixture, so each test below runs once per format.
class AdministratorRoleTest : public ClientPrincipalManagerTest,
                              public testing::WithParamInterface<KelsumVersion> {};

// Follows the role through grant and revocation. Alice logs in again after each change, because
// the master key is opened at the login.
TEST_P(AdministratorRoleTest, TheRoleCarriesTheMasterKeyAndRevokingItTakesItAway) {
  const KelsumVersion version = GetParam();
  TestSession session;
  auto manager = MakeManager(version, session);
  CreateUsers(*manager);
  // A user may not change their own role, so root is logged in while alice's is changed, here and
  // at the revocation.
  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] { manager->SetAdmin(kAlice, master, true); });

  LogIn(*manager, session, kAlice, "alice password");
  RunInActor([&] {
    EXPECT_EQ(manager->GetMasterKey(), master);
    const auto users = manager->ListUsers();
    // Alice is listed before root, and the indexes below rely on that order. Root was created
    // without the master key, so its flag is false although it is the root user.
    ASSERT_EQ(users.size(), 2U);
    EXPECT_EQ(users[0].record.name, "alice");
    EXPECT_TRUE(users[0].record.isAdmin);
    EXPECT_FALSE(users[1].record.isAdmin);
  });

  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] { manager->SetAdmin(kAlice, master, false); });
  LogIn(*manager, session, kAlice, "alice password");
  RunInActor([&] {
    EXPECT_TRUE(manager->GetMasterKey().empty());
    // Without the master key no flag can be read.
    EXPECT_FALSE(manager->ListUsers()[0].record.isAdmin);
    // With V4 the comparison version > V4 is false, so the stored role must not be empty. With V6
    // it is true, so the field must be empty. In both formats the login above yields no master
    // key.
    const std::string stored = kelsum.Helper()->GetAdminKey(manager->FindPrincipalRequired(kAlice)->GetValue());
    // Up to format 4 a revoked role is an encryption of the empty text.
    EXPECT_EQ(stored.empty(), version > KelsumVersion::V4);
  });
}

// Here the role comes with the creation, with no call to SetAdmin, and must not pass on to users
// whom that administrator creates.
TEST_P(AdministratorRoleTest, AUserCreatedWithTheMasterKeyIsAnAdministratorFromTheStart) {
  TestSession session;
  auto manager = MakeManager(GetParam(), session);
  RunInActor([&] {
    UserParams root = User(kRoot, "root password", configKey);
    // This one field makes the difference from the test where root gets no role.
    root.masterKey = master;
    rootId = manager->CreateFirstUser(master, root).id;
    manager->ResetPrincipalCache();
  });
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(rootId));
  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] {
    EXPECT_EQ(manager->GetMasterKey(), master);
    // Alice's params carry no master key. She must stay without the role although an administrator
    // created her, which her own login below confirms.
    aliceId = manager->CreateUser(master, User(kAlice, "alice password", configKey)).id;
  });
  // The service still has root as its session user, so it is switched before alice's login items
  // are needed.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(aliceId));
  LogIn(*manager, session, kAlice, "alice password");
  RunInActor([&] { EXPECT_TRUE(manager->GetMasterKey().empty()); });
}

// The two formats lie on either side of the point where the storage of a revoked role changes: V4
// encrypts an empty text, V6 leaves the field empty.
INSTANTIATE_TEST_SUITE_P(Formats, AdministratorRoleTest, testing::Values(KelsumVersion::V4, KelsumVersion::V6));

TEST_F(ClientPrincipalManagerTest, RefusedChangesWriteNothing) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  // This group's provider differs from alice's empty one, which the membership refusal further
  // down needs.
  RunInActor([&] { manager->CreateGroup(master, Auth::V6::GroupParams{"partners", "azure", {}}); });
  // Alice has to be the current user, or the two cases about the current user's own role and own
  // deletion would not apply.
  LogIn(*manager, session, kAlice, "alice password");
  const SecureString wrongMaster = AESCrypto().GenerateKey();
  // The changes capture the test's locals by reference, so they may run only while this test body
  // is active.
  struct Case {
    std::function<void()> change;
    std::string message;
  };
  // The names differ in case from the stored ones, so a check that compared exactly would let them
  // through. In the third case alice is logged in, so the refusal comes from the root rule and not
  // from the one about the current user.
  const std::vector<Case> cases = {
      {[&] {
         manager->RenamePrincipal(PrincipalKey{"Root", "", PrincipalType::User}, "boss");
       },
       "Cannot rename root user"},
      {[&] {
         manager->RenamePrincipal(PrincipalKey{"ROOT", "", PrincipalType::User}, "boss");
       },
       "Cannot rename root user"},
      {[&] {
         manager->SetAdmin(PrincipalKey{"rOOt", "", PrincipalType::User}, master, true);
       },
       "It is not allowed to change the admin role of the root user."},
      {[&] {
         manager->SetAdmin(PrincipalKey{"ALICE", "", PrincipalType::User}, master, true);
       },
       "It is not allowed to change the admin role of the current user."},
      {[&] {
         manager->DeleteUser(PrincipalKey{"Alice", "", PrincipalType::User});
       },
       "It is not allowed to delete your own user."},
  };
  // Taken after the set-up and the login, so any difference later on comes from the changes under
  // test.
  const std::vector<std::string> before = kelsum.Records();
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal<InvalidArgumentException>(c.change), c.message);
  }
  EXPECT_EQ(Refusal<UserException>([&] {
              manager->AddUserToGroup(master, kAlice, PrincipalKey{"partners", "azure", PrincipalType::Group});
            }),
            "Principal alice cannot be part of a group with a different provider");
  EXPECT_EQ(kelsum.Records(), before);
  // Staff shares alice's empty provider, so the provider rule does not apply and the next attempt
  // gets as far as using the master key.
  RunInActor([&] { manager->CreateGroup(master, Auth::V6::GroupParams{"staff", "", {}}); });
  const std::vector<std::string> withStaff = kelsum.Records();
  // A wrong master key opens no key pair.
  RunInActor([&] {
    EXPECT_TRUE(ThrownBy<CryptoException>([&] { manager->AddUserToGroup(wrongMaster, kAlice, kStaff); }).thrown);
  });
  // The failed attempt must leave no membership record without a usable key.
  EXPECT_EQ(kelsum.Records(), withStaff);
  // Creating a group adds exactly one record, which also confirms that the comparison above was
  // made against a store that had changed.
  EXPECT_EQ(before.size() + 1, withStaff.size());

  // The root check holds for the root user only: under another provider
  // the name is looked up like any other; an empty provider joins a group
  // of "Orvik".
  EXPECT_EQ(Refusal<UserException>([&] {
              // The refusal is now about a missing principal and no longer "Cannot rename root
              // user", so the root rule takes the provider into account.
              manager->RenamePrincipal(PrincipalKey{"root", "orvik", PrincipalType::User}, "boss");
            }),
            Auth::DescribePrincipalKey(PrincipalKey{"root", "orvik", PrincipalType::User}) + " does not exist");
  RunInActor([&] {
    manager->CreateGroup(master, Auth::V6::GroupParams{"crew", "Orvik", {}});
    manager->AddUserToGroup(master, kAlice, PrincipalKey{"crew", "Orvik", PrincipalType::Group});
  });
  // One group, the crew: the refused attempts for partners and staff have left no membership in
  // the cached view either.
  RunInActor([&] { EXPECT_EQ(manager->GetCurrentUserGroupIds().size(), 1U); });
}

TEST_F(ClientPrincipalManagerTest, AMemberReceivesTheGroupsPrivateKey) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  boost::uuids::uuid staffId{};
  std::string staffKey;
  RunInActor([&] {
    auto created = manager->CreateGroup(master, Auth::V6::GroupParams{"staff", "", {}});
    staffId = created.id;
    // The group's private key is noted at creation, to be compared with what the member receives
    // at login.
    staffKey = static_cast<Auth::UserCryptoConfig&>(*created.crypto).ExportUserKeyPair().second;
    // No user is logged in yet: the master key is enough to open the group's key pair and hand it
    // to alice.
    manager->AddUserToGroup(master, kAlice, kStaff);
  });
  LogIn(*manager, session, kAlice, "alice password");
  RunInActor([&] {
    // Each entry pairs the group's id with its private key, here opened through alice's password
    // login alone.
    const auto keys = manager->GetGroupKeys();
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(keys[0].first, staffId);
    EXPECT_EQ(std::string(keys[0].second.data(), keys[0].second.size()), staffKey);
    EXPECT_EQ(manager->GetCurrentUserGroupIds(), std::vector<boost::uuids::uuid>{staffId});
    EXPECT_EQ(manager->GetMemberIds(staffId), std::vector<boost::uuids::uuid>{aliceId});
    EXPECT_EQ(manager->GetPrincipal(staffId).name, "staff");
    EXPECT_EQ(manager->GetRootUserId(), rootId);
  });
  // Root is no member and gets no key.
  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] { EXPECT_TRUE(manager->GetGroupKeys().empty()); });
}

TEST_F(ClientPrincipalManagerTest, APasswordChangeReprotectsTheKeyAndRenewsTheScramRecord) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  const Tuple scramKey = kelsum.Helper()->MakeScramKey(aliceId);
  // The range starts and ends at the same key, so the query asks for that one record. The iterator
  // is read without a check, so the lambda may be called only once CreateUsers has run. The salt
  // is compared because a renewed record gets a new one.
  auto scramOf = [&] {
    auto it = kelsum.Store().GetIterator(
        KeyRangeQuery(TupleRange(scramKey.GetRange(), scramKey.GetRange()), kNoSnapshotId));
    return kelsum.Helper()->GetScramRecord(it->GetValue()).salt;
  };
  const std::string saltBefore = scramOf();
  // A failed login empties the cache: the next one reads the login items.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(aliceId));
  LogIn(*manager, session, kAlice, "alice password");
  EXPECT_EQ(Refusal<WrongCredentialsException>(
                [&] { manager->ChangePassword(SecureString("guess"), SecureString("new password")); }),
            "Hmm, that didn't work. Please check your username / password.");
  // The old password is checked before anything is written, so a wrong guess leaves the record as
  // it was.
  EXPECT_EQ(scramOf(), saltBefore);
  RunInActor([&] { manager->ChangePassword(SecureString("alice password"), SecureString("new password")); });
  EXPECT_NE(scramOf(), saltBefore);
  RunInActor([&] { EXPECT_EQ(manager->GetCurrentUserProfile().passwordChangeRequired, false); });
  // The old password has to stop working. The refusal also empties the cache, so the login that
  // follows works from stored data.
  EXPECT_EQ(
      Refusal<WrongCredentialsException>([&] { manager->CryptoUnlock(Credentials(kAlice, "alice password")); }),
      "Hmm, that didn't work. Please check your username / password.");
  LogIn(*manager, session, kAlice, "new password");
  EXPECT_EQ(session.user->id, aliceId);
}

// Two clients with nodes 7 and 8 share one service. The test passes each change notice to the
// second client by hand, so its cache can be examined before and after.
TEST_F(ClientPrincipalManagerTest, RemoteChangesMarkTheCacheStaleWhereTheyConcernIt) {
  TestSession session;
  auto first = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*first);
  RunInActor([&] {
    first->CreateGroup(master, Auth::V6::GroupParams{"staff", "", {}});
    first->AddUserToGroup(master, kAlice, kStaff);
  });
  TestSession secondSession;
  auto second = MakeManager(KelsumVersion::V6, secondSession, 8);
  const Tuple aliceKey = kelsum.Helper()->MakePrincipalKey(aliceId);
  // The hub lists the login items of its session's user.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(aliceId));
  LogIn(*second, secondSession, kAlice, "alice password");
  // A login loads no more than the login items. ListUsers then brings the whole cache to Loaded,
  // the state from which the notices below are judged.
  EXPECT_EQ(second->Cache().GetState(), ClientPrincipalCache::State::LoginItemsLoaded);
  RunInActor([&] { second->ListUsers(); });
  ASSERT_EQ(second->Cache().GetState(), ClientPrincipalCache::State::Loaded);

  // Its own login item changes are this client's own doing.
  EXPECT_EQ(second->OnPrincipalChanged(true, kelsum.Helper()->MakeLoginItemKey(aliceId, 8)), 0U);
  EXPECT_EQ(second->Cache().GetState(), ClientPrincipalCache::State::Loaded);

  // The first client renames the group; the second sees it once told.
  LogIn(*first, session, kAlice, "alice password");
  RunInActor([&] { first->RenamePrincipal(PrincipalKey{"staff", "", PrincipalType::Group}, "crew"); });
  // The old name shows that the second client still answers from its cache, since no notice has
  // reached it yet.
  RunInActor([&] { EXPECT_EQ(second->GetPrincipal(second->GetCurrentUserGroupIds()[0]).name, "staff"); });
  boost::uuids::uuid staffId{};
  RunInActor([&] { staffId = first->GetCurrentUserGroupIds()[0]; });
  // A group of the user changed, and the user is no administrator.
  EXPECT_EQ(second->OnPrincipalChanged(false, kelsum.Helper()->MakePrincipalKey(staffId)), 2U);
  EXPECT_EQ(second->Cache().GetState(), ClientPrincipalCache::State::Invalidated);
  // Reading the group reloads the stale cache, hence the new name. It also means that the next
  // check for Invalidated tests the next notice and not what this one left behind.
  RunInActor([&] { EXPECT_EQ(second->GetPrincipal(staffId).name, "crew"); });
  // The user's own principal.
  EXPECT_EQ(second->OnPrincipalChanged(false, aliceKey), 1U);
  EXPECT_EQ(second->Cache().GetState(), ClientPrincipalCache::State::Invalidated);
}

TEST_F(ClientPrincipalManagerTest, SingleSignOnKeysAreSetUpOnceByAnAdministratorAndOpenedAtItsLogin) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  // Bob keeps no role throughout, as the counterpart to alice, who becomes an administrator.
  const PrincipalKey bob{"bob", "", PrincipalType::User};
  RunInActor([&] { manager->CreateUser(master, User(bob, "bob password", configKey)); });
  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] { manager->SetAdmin(kAlice, master, true); });

  // A user who is no administrator has no master key to store the keys
  // under.
  LogIn(*manager, session, bob, "bob password");
  const std::vector<std::string> before = kelsum.Records();
  // Bob's GetMasterKey returns an empty key, and it is this empty argument that is refused.
  EXPECT_EQ(Refusal<InvalidArgumentException>([&] { manager->SetUpSsoKeys(configKey, manager->GetMasterKey()); }),
            "A master key is needed to set up single sign-on");
  EXPECT_EQ(kelsum.Records(), before);
  EXPECT_EQ(Refusal<InvalidStateException>([&] { manager->LoadConfigKeyBySsoKey(); }), "No config key");

  LogIn(*manager, session, kAlice, "alice password");
  SecureString ssoKey;
  // The key is absent before the set-up and available right after it, in the same session and
  // without a new login.
  RunInActor([&] {
    EXPECT_TRUE(manager->GetSsoPrivateKey().empty());
    manager->SetUpSsoKeys(configKey, manager->GetMasterKey());
    ssoKey = manager->GetSsoPrivateKey();
    EXPECT_FALSE(manager->LoadConfigKeyBySsoKey().empty());
  });
  EXPECT_FALSE(ssoKey.empty());
  const std::vector<std::string> withKeys = kelsum.Records();
  // The set-up adds two records. The logins in between add none, or the count would not match.
  EXPECT_EQ(withKeys.size(), before.size() + 2);
  RunInActor([&] {
    // A second set-up must keep the existing keys. Replacing them would make anything protected
    // with the first key unreadable.
    manager->SetUpSsoKeys(configKey, manager->GetMasterKey());
    EXPECT_EQ(manager->GetSsoPrivateKey(), ssoKey);
  });
  EXPECT_EQ(kelsum.Records(), withKeys);

  // An administrator opens the key at login; anybody else does not.
  LogIn(*manager, session, kAlice, "alice password");
  RunInActor([&] { EXPECT_EQ(manager->GetSsoPrivateKey(), ssoKey); });
  LogIn(*manager, session, bob, "bob password");
  RunInActor([&] { EXPECT_TRUE(manager->GetSsoPrivateKey().empty()); });
}

TEST_F(ClientPrincipalManagerTest, ProfilesAreStoredEncryptedAndAPasswordResetAsksForAChange) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  LogIn(*manager, session, kRoot, "root password");
  Auth::V6::PrincipalProfile named;
  named.text = "Alice Liddell";
  RunInActor([&] {
    // Root acts on alice's profile with the master key passed in, so alice's password is not
    // needed for it.
    manager->SetPrincipalProfile(master, kAlice, named);
    const auto profile = manager->GetPrincipalProfile(master, kAlice);
    EXPECT_EQ(profile.text, std::optional<std::string>("Alice Liddell"));
    EXPECT_FALSE(profile.externalId.has_value());
    // The last argument asks for a password change at the next login. The reset needs the master
    // key in place of the old password.
    manager->ResetPassword(master, Credentials(kAlice, "reset password"), true);
  });
  // The same search as for the keys in the first test, now for the profile text.
  const std::string text = PrincipalTest::Hex(BuildTuple({std::string("Alice Liddell")})).substr(6);
  for (const std::string& record : kelsum.Records()) {
    EXPECT_EQ(record.find(text), std::string::npos) << record;
  }
  EXPECT_EQ(
      Refusal<WrongCredentialsException>([&] { manager->CryptoUnlock(Credentials(kAlice, "alice password")); }),
      "Hmm, that didn't work. Please check your username / password.");
  // The refused login has emptied the cache, so the service must know whose login items to list
  // for the next one.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(aliceId));
  LogIn(*manager, session, kAlice, "reset password");
  RunInActor([&] {
    EXPECT_TRUE(manager->IsPasswordChangeRequired());
    EXPECT_EQ(manager->GetCurrentUserProfile().text, std::optional<std::string>("Alice Liddell"));
    // Changing the password oneself clears the demand at once, without a new login.
    manager->ChangePassword(SecureString("reset password"), SecureString("own password"));
    EXPECT_FALSE(manager->IsPasswordChangeRequired());
    // This profile sets externalId and leaves text unset. Storing it must merge: text stays "Alice
    // Liddell" and externalId becomes "ext-1", so an unset field leaves the stored one alone.
    Auth::V6::PrincipalProfile external;
    external.externalId = "ext-1";
    manager->SetCurrentUserProfile(external);
    const auto profile = manager->GetPrincipalProfile(master, kAlice);
    EXPECT_EQ(profile.text, std::optional<std::string>("Alice Liddell"));
    EXPECT_EQ(profile.externalId, std::optional<std::string>("ext-1"));
    // A random key must fail with an exception and not return an empty profile.
    EXPECT_TRUE(
        ThrownBy<CryptoException>([&] { manager->GetPrincipalProfile(AESCrypto().GenerateKey(), kAlice); }).thrown);
  });
}

TEST_F(ClientPrincipalManagerTest, ASingleSignOnPrincipalGetsItsKeysUnderTheMasterAndTheSingleSignOnKey) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  LogIn(*manager, session, kRoot, "root password");
  RunInActor([&] { manager->SetAdmin(kAlice, master, true); });
  LogIn(*manager, session, kAlice, "alice password");
  // The lookup key spells the provider "SSO" while the group is created under "sso", so the calls
  // below also show that providers are matched without regard to case.
  const PrincipalKey crew{"sso crew", "SSO", PrincipalType::Group};
  RunInActor([&] { manager->CreateSsoGroup(Auth::V6::GroupParams{"sso crew", "sso", {}}); });
  // Without the kelsum's single-sign-on keys there is nothing to protect the
  // new key pair with.
  EXPECT_EQ(Refusal<InvalidStateException>([&] { manager->EnsureSsoPrincipalCrypto(crew); }),
            "System is synchronizing users. Operation failed. Please try again later.");
  // Now the same call for the crew that was refused above has a key to work with.
  RunInActor([&] { manager->SetUpSsoKeys(configKey, master); });
  const std::vector<std::string> before = kelsum.Records();
  RunInActor([&] {
    manager->EnsureSsoPrincipalCrypto(PrincipalKey{"alice", "", PrincipalType::User});
    manager->EnsureSsoPrincipalCrypto(crew);
  });
  const std::vector<std::string> after = kelsum.Records();
  // The count is unchanged while the contents differ: the keys go into the principals' existing
  // records and no new ones are added.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
  RunInActor([&] {
    // A repeated call must not make a new key pair. The comparison with after at the end of the
    // test would show it.
    manager->EnsureSsoPrincipalCrypto(crew);
    // The group's private key is reached in two ways, with the master key here and with the single
    // sign-on private key below. Both must give the same key, or one of the two could not open the
    // group's data.
    const std::string groupKey = manager->OpenPrincipalKeyPair(master, crew)->ExportKeyPair().second;
    const SecureString ssoKey = manager->GetSsoPrivateKey();
    const auto ssoKeyPair =
        CreateRSACryptoHelperFromPrivateKey(std::string(ssoKey.data(), ssoKey.size()), KelsumVersion::V6);
    const auto crypto = kelsum.Helper()->GetPrincipalCryptoData(manager->FindPrincipalRequired(crew)->GetValue());
    const Tuple opened = DecryptFromTuple(*ssoKeyPair, crypto.protectedTuple);
    EXPECT_EQ(kelsum.Helper()->GetSsoKeyFromValue(opened), groupKey);
    const boost::uuids::uuid id = manager->GetPrincipalId(crew);
    // The lookup by id has to reach the same key pair as the lookup by name.
    EXPECT_EQ(manager->FindPrincipalKeyPair(master, id)->ExportKeyPair().second, groupKey);
  });
  EXPECT_EQ(kelsum.Records(), after);
}

TEST_F(ClientPrincipalManagerTest, PrincipalDetailsSkipRelatedPrincipalsThatAreGone) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  boost::uuids::uuid staffId{};
  RunInActor([&] {
    staffId = manager->CreateGroup(master, Auth::V6::GroupParams{"staff", "", {}}).id;
    manager->AddUserToGroup(master, kAlice, kStaff);
  });
  // A membership of a user the kelsum no longer has.
  kelsum.Put(kelsum.Helper()->MakeMembershipKey(PrincipalTest::Id(99), staffId),
             kelsum.Helper()->MakeMembershipValue("key"));
  // The membership was put straight into the store, so the cache is emptied to make the next login
  // and lookups read it.
  manager->ResetPrincipalCache();
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(rootId));
  LogIn(*manager, session, kRoot, "root password");
  // The capture starts after the login, so the count below covers just the two lookups.
  LogCapture log;
  RunInActor([&] {
    const auto staff = manager->GetPrincipalInfo(kStaff);
    EXPECT_EQ(staff.record.id, staffId);
    // Staff has two membership records, for alice and for the user who is gone. The second is left
    // out and logged, and does not fail the whole lookup.
    ASSERT_EQ(staff.related.size(), 1U);
    EXPECT_EQ(staff.related[0].id, aliceId);
    // For a user the related principals are the groups. Alice's lookup does not touch the missing
    // user, so the message appears once in total.
    const auto alice = manager->GetPrincipalInfo(kAlice);
    ASSERT_EQ(alice.related.size(), 1U);
    EXPECT_EQ(alice.related[0].name, "staff");
  });
  EXPECT_EQ(log.Count("Related principal not found: " + boost::uuids::to_string(PrincipalTest::Id(99))), 1)
      << log.Joined();

  // Members are read from the cache as it is.
  manager->ResetPrincipalCache();
  // The counter is read before and after, so an unchanged value proves that GetMemberIds did not
  // ask the service. With an empty cache it therefore returns an empty list although staff has
  // members, and the state stays Empty.
  const int calls = CallExternal(0, service, &ServiceControl::Calls);
  EXPECT_TRUE(manager->GetMemberIds(staffId).empty());
  EXPECT_EQ(CallExternal(0, service, &ServiceControl::Calls), calls);
  EXPECT_EQ(manager->Cache().GetState(), ClientPrincipalCache::State::Empty);
}

// Runs one change notice per case against a fresh client with node 7 on which alice is logged in,
// and checks both the result and whether the cache went stale.
TEST_F(ClientPrincipalManagerTest, WhatARemoteChangeMeansDependsOnWhatTheCacheHoldsAndWhoIsLoggedIn) {
  TestSession session;
  auto manager = MakeManager(KelsumVersion::V6, session);
  CreateUsers(*manager);
  boost::uuids::uuid staffId{};
  RunInActor([&] {
    staffId = manager->CreateGroup(master, Auth::V6::GroupParams{"staff", "", {}}).id;
    manager->AddUserToGroup(master, kAlice, kStaff);
  });
  const auto& helper = *kelsum.Helper();
  // The admin field is what the manager's isAdmin callback answers, not a role stored for alice.
  // The result and the stale flag are separate: a change can make the cache stale and still return
  // 0.
  struct Case {
    const char* name;
    bool admin;
    bool loginItem;
    Tuple key;
    unsigned result;
    bool stale;
    /// The copy emptied (as a logout leaves it) before the change comes.
    bool emptied = false;
  };
  // Id 77 shows what the cache adds. When loaded it lacks 77, so the result is 0 and nothing goes
  // stale. When emptied it cannot rule out a group of the user, so the result is 2 for an ordinary
  // user and 0 for an administrator, and the cache is stale in both. Alice's own id gives 1 either
  // way.
  const std::vector<Case> cases = {
      {"own principal", false, false, helper.MakePrincipalKey(aliceId), 1, true},
      {"own group, no administrator", false, false, helper.MakePrincipalKey(staffId), 2, true},
      {"own group, administrator", true, false, helper.MakePrincipalKey(staffId), 0, true},
      {"another cached principal", false, false, helper.MakePrincipalKey(rootId), 0, true},
      {"a principal not cached", false, false, helper.MakePrincipalKey(PrincipalTest::Id(77)), 0, false},
      {"a login item of another client", false, true, helper.MakeLoginItemKey(rootId, 9), 0, true},
      {"a login item of this client", false, true, helper.MakeLoginItemKey(rootId, 7), 0, false},
      // An empty copy cannot tell whom a change concerns.
      {"own principal, nothing cached", false, false, helper.MakePrincipalKey(aliceId), 1, true, true},
      {"any principal, nothing cached, no administrator", false, false,
       helper.MakePrincipalKey(PrincipalTest::Id(77)), 2, true, true},
      {"any principal, nothing cached, administrator", true, false, helper.MakePrincipalKey(PrincipalTest::Id(77)),
       0, true, true},
      {"a login item of this client, nothing cached", false, true, helper.MakeLoginItemKey(rootId, 7), 0, false,
       true},
  };
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(aliceId));
  for (const Case& c : cases) {
    TestSession own;
    // A new manager per case keeps an earlier notice from affecting the next one.
    auto other = MakeManager(KelsumVersion::V6, own, 7, c.admin);
    LogIn(*other, own, kAlice, "alice password");
    // Listing the groups completes the cache after the login, so the cases about cached principals
    // find root and staff in it.
    RunInActor([&] { other->ListGroups(); });
    ASSERT_EQ(other->Cache().GetState(), ClientPrincipalCache::State::Loaded) << c.name;
    if (c.emptied) {
      // The cache is emptied but the session keeps its user, so the manager still knows who alice
      // is when her own principal changes.
      other->ResetPrincipalCache();
    }
    EXPECT_EQ(other->OnPrincipalChanged(c.loginItem, c.key), c.result) << c.name;
    // Both sides are booleans, so a case that expects no staleness passes in either of the other
    // states seen here, Loaded or Empty.
    EXPECT_EQ(other->Cache().GetState() == ClientPrincipalCache::State::Invalidated, c.stale) << c.name;
  }
}

}  // namespace
