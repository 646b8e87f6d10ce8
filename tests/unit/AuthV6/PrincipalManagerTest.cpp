// The legacy principal manager straight over a kelsum's principal records in
// a real metadata store on LMDB: what it is built with per kelsum version,
// its lookups by key, id and membership, the logged-in user's groups, and the
// operations it answers without records of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/PrincipalKeyCrypto.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "FileSystem/Auth/V6/PrincipalManager.h"
#include "PrincipalTestKelsum.h"
#include "TestSession.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::PrincipalManager;
using Auth::V6::PrincipalManagerParams;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalTestKelsum;
using PrincipalTest::TestSession;
using Ids = std::vector<boost::uuids::uuid>;

// Sets up a store with principal records, a session and a manager over both. The tests put records
// straight into the store through kelsum and change who is logged in by assigning session.user,
// which the manager sees without being rebuilt.
class PrincipalManagerTest : public testing::Test {
 protected:
  // The session may be null, which gives a manager that knows no logged-in user. Tests that need
  // another version or no session call this again on the same store.
  std::unique_ptr<PrincipalManager> Make(KelsumVersion version, const Auth::SessionInfoProvider* session) {
    PrincipalManagerParams params;
    params.sessionInfo = session;
    params.metaStore = &kelsum.Store();
    params.keyValueHelper = kelsum.Helper();
    params.kelsumVersion = version;
    return std::make_unique<PrincipalManager>(params);
  }

  // Puts a user into the session by name and id without any keys and without requiring a record.
  // That is enough for checks on who is logged in, while operations that need the user's keys log
  // in through CryptoUnlock.
  void LogIn(const std::string& name, const boost::uuids::uuid& id) {
    session.user = std::make_shared<Auth::LoggedInUser>();
    session.user->name = name;
    session.user->type = PrincipalType::User;
    session.user->id = id;
  }

  // The order of these members matters: the manager is built from the store and the session, so
  // both must be declared before it, and they are destroyed after it.
  PrincipalTestKelsum kelsum;
  TestSession session;
  std::unique_ptr<PrincipalManager> manager = Make(KelsumVersion::V6, &session);
};

TEST_F(PrincipalManagerTest, SingleSignOnRecordsExistFromVersionFourAndTheOlderLayoutUpToIt) {
  struct Case {
    KelsumVersion version;
    bool ssoHelper;
    bool legacySso;
  };
  // Version 4 is the overlap: it has the single-sign-on helper and still uses the older layout.
  // The helper starts at 4 and the older layout ends there, so both bounds include it.
  const std::vector<Case> cases = {
      {KelsumVersion::V3, false, true},
      {KelsumVersion::V4, true, true},
      {KelsumVersion::V6, true, false},
      {KelsumVersion::V7, true, false},
  };
  for (const Case& c : cases) {
    auto built = Make(c.version, nullptr);
    EXPECT_EQ(built->SsoHelper() != nullptr, c.ssoHelper) << c.version.ToString();
    EXPECT_EQ(built->IsLegacySsoFormat(), c.legacySso) << c.version.ToString();
  }
  // Without the helper there is no single-sign-on principal to make, and
  // nothing is written.
  const auto before = kelsum.Records();
  // Version 3 has no helper, and the call fails with InvalidStateException, not with a null
  // pointer. The records are compared afterwards because a failure must come before any write.
  EXPECT_THROW(Make(KelsumVersion::V3, nullptr)->CreateSsoUser({{"sam", "sso", PrincipalType::User}, {}}),
               InvalidStateException);
  EXPECT_EQ(kelsum.Records(), before);
}

// Each half sets one of the two required pointers and leaves the other null, so that either check
// is seen to work without the other. The session is not required, as other tests build managers
// without one.
TEST_F(PrincipalManagerTest, RefusesToBeBuiltWithoutStoreOrHelper) {
  PrincipalManagerParams noStore;
  noStore.keyValueHelper = kelsum.Helper();
  EXPECT_THROW(PrincipalManager{noStore}, InvalidArgumentException);
  PrincipalManagerParams noHelper;
  noHelper.metaStore = &kelsum.Store();
  EXPECT_THROW(PrincipalManager{noHelper}, InvalidArgumentException);
}

// The group "alice-team" starts with the name that is looked up, so a search by prefix would
// wrongly answer the request for a group named "alice". The type must match exactly, and an empty
// provider does not match a foreign one.
TEST_F(PrincipalManagerTest, FindsByNameAndProviderIgnoringCaseAndByExactType) {
  const auto aliceId = kelsum.AddUser(1, "alice", "");
  kelsum.AddGroup(2, "alice-team", "");
  kelsum.AddGroup(3, "staff", "");
  struct Case {
    PrincipalKey key;
    const char* found;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {{"ALICE", "", PrincipalType::User}, "alice"},      {{"alice", "", PrincipalType::Group}, nullptr},
      {{"staff", "", PrincipalType::User}, nullptr},      {{"STAFF", "", PrincipalType::Group}, "staff"},
      {{"alice", "azure", PrincipalType::User}, nullptr},
  };
  for (const Case& c : cases) {
    auto found = manager->FindPrincipal(c.key);
    // FindPrincipal reports a miss through IsValid and not by throwing. The assertion stops the
    // test here, since the value may be read only when something was found.
    ASSERT_EQ(found->IsValid(), c.found != nullptr) << c.key;
    if (c.found != nullptr) {
      // The name is compared with the stored spelling: looking for "STAFF" returns the record that
      // says "staff".
      EXPECT_EQ(kelsum.Helper()->GetKeyFieldText1(found->GetValue()), c.found);
    }
  }
  EXPECT_EQ(manager->GetPrincipalId({"Alice", "", PrincipalType::User}), aliceId);
  // A missing principal is named by its type word and name as asked for.
  const std::pair<PrincipalKey, const char*> missing[] = {
      {{"alice", "", PrincipalType::Group}, "group alice does not exist"},
      {{"staff", "okta", PrincipalType::User}, "user staff does not exist"},
  };
  for (const auto& entry : missing) {
    // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
    // capture a structured binding.
    const PrincipalKey& key = entry.first;
    const char* const text = entry.second;
    EXPECT_EQ(MessageOf<UserException>([&] { manager->FindPrincipalRequired(key); }), text);
    EXPECT_EQ(MessageOf<UserException>([&] { manager->GetPrincipalId(key); }), text);
  }
  // Without a name, a provider or a type to filter by, the listing covers users and groups alike,
  // here one user and two groups.
  EXPECT_EQ(manager->FindAllPrincipals(std::nullopt, std::nullopt, Auth::V6::kAnyPrincipalType).size(), 3U);
}

TEST_F(PrincipalManagerTest, GetsPrincipalsByIdAndNamesTheUnknownOnes) {
  const auto aliceId = kelsum.AddUser(1, "alice", "");
  const auto staffId = kelsum.AddGroup(2, "Staff", "okta");
  const PrincipalKey alice = manager->GetPrincipal(aliceId);
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.provider, "");
  EXPECT_EQ(alice.type, PrincipalType::User);
  const PrincipalKey staff = manager->GetPrincipal(staffId);
  EXPECT_EQ(staff.name, "Staff");
  EXPECT_EQ(staff.provider, "okta");
  EXPECT_EQ(staff.type, PrincipalType::Group);

  const auto unknown = Id(90);
  // The two lookups word the same miss differently: GetPrincipal leaves the id out of its message,
  // FindPrincipalRequiredById adds it.
  EXPECT_EQ(MessageOf<UserException>([&] { manager->GetPrincipal(unknown); }), "Invalid principal id!");
  EXPECT_EQ(MessageOf<UserException>([&] { manager->FindPrincipalRequiredById(unknown); }),
            "Invalid principal id: " + boost::uuids::to_string(unknown));
}

TEST_F(PrincipalManagerTest, TheRootUserIsTheOwnProvidersUserNamedRoot) {
  EXPECT_THROW(manager->GetRootUserId(), UserException);
  // Two decoys share the name: a group of the own provider and a user of another provider. Neither
  // may be taken for the root user, so the lookup still throws until the right record exists.
  kelsum.AddGroup(1, "root", "");
  kelsum.AddUser(2, "root", "azure");
  EXPECT_THROW(manager->GetRootUserId(), UserException);
  const auto rootId = kelsum.AddUser(3, "root", "");
  EXPECT_EQ(manager->GetRootUserId(), rootId);
}

// Reads memberships from the user's side and from the group's side. The expected lists are ordered
// by id, so the seeds (1 and 2 for alice and bob, 10 and 11 for staff and ops) decide the order
// and not the names.
TEST_F(PrincipalManagerTest, MembershipsAreReadBothWays) {
  const auto alice = kelsum.AddUser(1, "alice", "");
  const auto bob = kelsum.AddUser(2, "bob", "");
  const auto carol = kelsum.AddUser(3, "carol", "");
  const auto staff = kelsum.AddGroup(10, "staff", "");
  const auto ops = kelsum.AddGroup(11, "ops", "");
  const auto empty = kelsum.AddGroup(12, "empty", "");
  kelsum.AddMember(alice, staff);
  kelsum.AddMember(alice, ops);
  kelsum.AddMember(bob, ops);

  EXPECT_EQ(manager->GetGroupIds(alice), (Ids{staff, ops}));
  EXPECT_EQ(manager->GetGroupIds(bob), (Ids{ops}));
  // A user without groups and a group without members give an empty list and no exception.
  EXPECT_EQ(manager->GetGroupIds(carol), Ids{});
  EXPECT_EQ(manager->GetMemberIds(ops), (Ids{alice, bob}));
  EXPECT_EQ(manager->GetMemberIds(staff), (Ids{alice}));
  EXPECT_EQ(manager->GetMemberIds(empty), Ids{});

  LogIn("alice", alice);
  EXPECT_EQ(manager->GetCurrentUserGroupIds(), (Ids{staff, ops}));
  // Every read goes to the store: a change made past the manager is seen.
  kelsum.AddMember(alice, empty);
  EXPECT_EQ(manager->GetCurrentUserGroupIds(), (Ids{staff, ops, empty}));
}

TEST_F(PrincipalManagerTest, AskingForTheLoggedInUserWithoutASessionFails) {
  auto alone = Make(KelsumVersion::V6, nullptr);
  // Without a session the call throws and does not return an empty list, so "nobody is logged in"
  // cannot be mistaken for "is in no group".
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { alone->GetCurrentUserGroupIds(); }),
            "There's no logged in user!");
}

// An empty provider stands for the own one. Normalizing replaces just the empty text and leaves
// other spellings as they are, so "Azure" keeps its capital letter, and ignoring case is left to
// IsSameProvider.
TEST_F(PrincipalManagerTest, ProvidersAreNormalisedToTheOwnOne) {
  const auto& helper = manager->ManagerHelper();
  EXPECT_EQ(helper.NormalizedProvider({"a", "", PrincipalType::User}), "orvik");
  EXPECT_EQ(helper.NormalizedProvider({"a", "Azure", PrincipalType::User}), "Azure");
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"", "ORVIK", true},    {"", "orvik", true},      {"", "", true},     {"", "azure", false},
      {"Okta", "okta", true}, {"okta", "azure", false}, {"sso", "", false},
  };
  for (const Case& c : cases) {
    // The two keys differ in name and type in each case, which shows that the comparison looks at
    // the provider alone.
    EXPECT_EQ(helper.IsSameProvider({"x", c.a, PrincipalType::User}, {"y", c.b, PrincipalType::Group}), c.same)
        << c.a << " / " << c.b;
  }
}

TEST_F(PrincipalManagerTest, KeepsNoScramRecordsAndNoStateOfTheLoggedInUser) {
  kelsum.AddUser(1, "alice", "");
  const auto before = kelsum.Records();
  // One of these principals exists and the other does not, and both get the same
  // NotImplementedException: the answer does not depend on a lookup.
  for (const PrincipalKey& key :
       {PrincipalKey{"alice", "", PrincipalType::User}, PrincipalKey{"nobody", "azure", PrincipalType::Group}}) {
    EXPECT_EQ(MessageOf<NotImplementedException>([&] { manager->UpgradeToScramAuth(key, SecureString("pw")); }),
              "Scram is not used by legacy principal manager");
  }
  EXPECT_EQ(kelsum.Records(), before);
  // The update names the area and kind of a principal record, so a manager that tracked the
  // current user might react to it. This one answers 0 and loads an empty record.
  const Tuple update = BuildTuple({uint8_t{6}, uint8_t{1}});
  EXPECT_EQ(manager->CheckCurrentUserUpdate(1, update), 0U);
  EXPECT_EQ(manager->LoadCurrentUserRecord().Size(), 0U);
  // Lookups must work just as before after a reset.
  manager->ResetCache();
  EXPECT_EQ(manager->GetPrincipal(Id(1)).name, "alice");
}

TEST_F(PrincipalManagerTest, ChangesAreWrittenToTheMetadataStore) {
  // The manager picks the id itself and returns it, so the test has to take it from the result to
  // find the record.
  const auto created = manager->CreateSsoUser({{"sam", "sso", PrincipalType::User}, {}});
  EXPECT_TRUE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(created.id)));
  EXPECT_EQ(manager->GetPrincipal(created.id).name, "sam");
}

}  // namespace

// ---- Memberships, renaming, roles, password resets and deletion ------------

namespace {

using Auth::V6::PrincipalKeyCrypto;

// The two 32-character keys differ, so a test that got one where it expected the other would fail.
const SecureString kMasterKey("0123456789abcdef0123456789abcdef");
const SecureString kConfigKey("fedcba9876543210fedcba9876543210");

// Leaving the provider out gives an empty one, which the manager treats as its own.
Auth::UserCredentials Credentials(const std::string& name, const std::string& password,
                                  const std::string& provider = "") {
  Auth::UserCredentials credentials;
  credentials.name = name;
  credentials.provider = provider;
  credentials.type = PrincipalType::User;
  credentials.password = SecureString(password);
  return credentials;
}

/// Principals with real key pairs, their private keys under the master key.
class KeyedPrincipalManagerTest : public PrincipalManagerTest {
 protected:
  // Writes a full principal record straight into the store, past the manager under test. The
  // private key goes in twice: protected by the password "password of <name>" and in the envelope
  // under the master key. Tests rely on that password pattern to log the principals in.
  boost::uuids::uuid AddKeyed(uint8_t seed, const std::string& name, PrincipalType type,
                              const std::string& provider = "", KelsumVersion version = KelsumVersion::V6,
                              bool admin = false) {
    const PrincipalKeyCrypto crypto(kelsum.Helper(), version);
    const auto keyPair = CreateRSACryptoHelperWithNewKey(version);
    auto texts = keyPair->ExportKeyPair();
    Auth::V6::PrincipalCryptoData data;
    data.publicKey = texts.first;
    data.privateKey = keyPair->ExportKeyPairProtected(SecureString("password of " + name)).second;
    data.envelope = crypto.EncryptUnder(kMasterKey, SecureString(texts.second));
    // A group gets neither of these texts. The first is the config key encrypted for the user,
    // which unlocking gives back.
    if (type == PrincipalType::User) {
      data.extra = keyPair->Encrypt(std::string(kConfigKey.data(), kConfigKey.size()));
      // A user who is no administrator gets an encrypted empty text here, not an empty field. A
      // non-empty administrator key therefore does not prove the role by itself.
      data.adminKey = keyPair->Encrypt(admin ? std::string(kMasterKey.data(), kMasterKey.size()) : std::string());
    }
    const Tuple profile =
        crypto.MakeProfilePart({std::string("text of " + name), std::nullopt, false}, provider, *keyPair);
    const boost::uuids::uuid id = Id(seed);
    const Tuple key = kelsum.Helper()->MakePrincipalKey(id);
    const Tuple value = kelsum.Helper()->MakePrincipalValue(name, data, profile, type, provider);
    kelsum.Principals().CreatePrincipal(ConstKeyValue(key, value), ConstKeyValue(), 7);
    return id;
  }

  // Reads the record anew at each call, so a test can hold the value from before a change next to
  // the one after it.
  Tuple ValueOf(const boost::uuids::uuid& id) { return Tuple(manager->FindPrincipalRequiredById(id)->GetValue()); }

  /// Whether the principal's role text opens to the master key.
  bool IsAdmin(const boost::uuids::uuid& id) {
    const Tuple value = ValueOf(id);
    const std::string adminText = kelsum.Helper()->GetAdminKey(value);
    // Two stored forms mean "no administrator": no text at all, and a text that decrypts to
    // nothing. The first has to be answered here because there is nothing to decrypt, the second
    // fails the comparison below.
    if (adminText.empty()) {
      return false;
    }
    // The version is fixed to 6, so this helper is meant for records written in that version. The
    // test for version 4 decrypts the text itself.
    const PrincipalKeyCrypto crypto(kelsum.Helper(), KelsumVersion::V6);
    const std::string plain = crypto.OpenKeyPair(kMasterKey, value)->Decrypt(adminText);
    return plain == std::string(kMasterKey.data(), kMasterKey.size());
  }
};

TEST_F(KeyedPrincipalManagerTest, AMembershipCarriesTheGroupsKeyForTheUserOfTheSameProvider) {
  // An empty provider and "orvik" are the same one, so alice may join staff even though the two
  // records spell it differently.
  const auto alice = AddKeyed(1, "alice", PrincipalType::User, "");
  const auto staff = AddKeyed(2, "staff", PrincipalType::Group, "orvik");
  const auto azureUser = AddKeyed(3, "zed", PrincipalType::User, "azure");

  manager->AddUserToGroup(kMasterKey, {"alice", "", PrincipalType::User}, {"staff", "ORVIK", PrincipalType::Group});
  // Adding the same membership again, with other spellings, is accepted and must leave one member
  // and not two.
  manager->AddUserToGroup(kMasterKey, {"ALICE", "", PrincipalType::User}, {"staff", "orvik", PrincipalType::Group});
  EXPECT_EQ(manager->GetMemberIds(staff), Ids{alice});

  const PrincipalKeyCrypto crypto(kelsum.Helper(), KelsumVersion::V6);
  // Takes the first record in the range of alice's memberships, which is the right one because she
  // is in a single group.
  auto membership =
      Tuple(kelsum.Store()
                .GetIterator(KeyRangeQuery(kelsum.Helper()->MembershipKeyRangeOfUser(alice), kNoSnapshotId))
                ->GetValue());
  // The stored membership is encrypted for the user. Alice's own key pair opens it, and inside is
  // the group's private key, the same text the master key yields from the group's envelope.
  const Tuple plain = DecryptFromTuple(*crypto.OpenKeyPair(kMasterKey, ValueOf(alice)), membership);
  const SecureString groupKey = crypto.DecryptPrivateKey(kMasterKey, ValueOf(staff));
  EXPECT_EQ(kelsum.Helper()->GetMembershipText(plain), std::string(groupKey.data(), groupKey.size()));

  const auto before = kelsum.Records();
  EXPECT_EQ(MessageOf<UserException>([&] {
              manager->AddUserToGroup(kMasterKey, {"zed", "azure", PrincipalType::User},
                                      {"staff", "orvik", PrincipalType::Group});
            }),
            "Principal zed cannot be part of a group with a different provider");
  // A wrong master key is refused even for a membership that already exists, and it leaves the
  // records unchanged like the refusal before it.
  EXPECT_THROW(manager->AddUserToGroup(SecureString("wrong master key wrong master key"),
                                       {"alice", "", PrincipalType::User}, {"staff", "orvik", PrincipalType::Group}),
               CryptoException);
  EXPECT_EQ(kelsum.Records(), before);
  // The id is not needed, just the record; the cast keeps the compiler from reporting an unused
  // variable.
  static_cast<void>(azureUser);

  EXPECT_EQ(
      MessageOf<InvalidArgumentException>([&] {
        // Leaving a group needs no master key, as no key has to be opened for it. Someone who is
        // not a member gets an error, not a silent success.
        manager->RemoveFromGroup({"zed", "azure", PrincipalType::User}, {"staff", "orvik", PrincipalType::Group});
      }),
      "The user is not a member of this group!");
  EXPECT_EQ(kelsum.Records(), before);
  manager->RemoveFromGroup({"alice", "", PrincipalType::User}, {"staff", "orvik", PrincipalType::Group});
  EXPECT_EQ(manager->GetMemberIds(staff), Ids{});
}

// Covers the refusals first and checks once, after all of them, that nothing was written. The
// records have no real keys, since a rename does not touch keys.
TEST_F(PrincipalManagerTest, RenamesAnyoneButTheRootUser) {
  kelsum.AddUser(1, "root", "");
  const auto azureRoot = kelsum.AddUser(2, "root", "azure");
  const auto alice = kelsum.AddUser(3, "alice", "");
  kelsum.AddGroup(4, "staff", "");
  const auto before = kelsum.Records();
  // The root user is recognised in any spelling. The user of the same name from another provider
  // is an ordinary one and is renamed further down.
  for (const char* name : {"root", "ROOT", "Root"}) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
                manager->RenamePrincipal({name, "", PrincipalType::User}, "boss");
              }),
              "Cannot rename root user")
        << name;
  }
  manager->RenamePrincipal({"alice", "", PrincipalType::User}, "alice");  // the same name: nothing to write
  // Three different refusals: "Staff" is taken by a group, since names are shared between users
  // and groups and compared without case. "admin" is refused although no principal has that name,
  // and "no spaces" is refused for its form.
  EXPECT_THROW(manager->RenamePrincipal({"alice", "", PrincipalType::User}, "Staff"), UserException);
  EXPECT_THROW(manager->RenamePrincipal({"alice", "", PrincipalType::User}, "admin"), UserException);
  EXPECT_THROW(manager->RenamePrincipal({"alice", "", PrincipalType::User}, "no spaces"), InvalidArgumentException);
  EXPECT_EQ(kelsum.Records(), before);

  manager->RenamePrincipal({"root", "azure", PrincipalType::User}, "chief");
  // The lookup ignores case, and the id stays the same: the new name is read back through the id
  // from before the rename.
  manager->RenamePrincipal({"ALICE", "", PrincipalType::User}, "alicia");
  EXPECT_EQ(manager->GetPrincipal(azureRoot).name, "chief");
  EXPECT_EQ(manager->GetPrincipal(alice).name, "alicia");
}

TEST_F(KeyedPrincipalManagerTest, TheAdministratorRoleCarriesTheMasterKeyAndIsNotForRootOrSelf) {
  const auto bob = AddKeyed(2, "bob", PrincipalType::User);
  kelsum.AddUser(1, "root", "");
  // The session's user has no record in the store, so the refusals for "alice" below must come
  // from comparing with the session before anything is looked up.
  LogIn("Alice", Id(9));
  const auto before = kelsum.Records();
  struct Refusal {
    PrincipalKey key;
    const char* message;
  };
  // The third case asks for a group named like the current user and is refused too: the check goes
  // by name without case and does not look at the type.
  const std::vector<Refusal> refusals = {
      {{"ROOT", "", PrincipalType::User}, "It is not allowed to change the admin role of the root user."},
      {{"alice", "", PrincipalType::User}, "It is not allowed to change the admin role of the current user."},
      {{"ALICE", "", PrincipalType::Group}, "It is not allowed to change the admin role of the current user."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { manager->SetAdmin(r.key, kMasterKey, true); }), r.message)
        << r.key;
  }
  // Bob may be given the role, so here it is the wrong master key that stops the call, before any
  // write.
  EXPECT_THROW(
      manager->SetAdmin({"bob", "", PrincipalType::User}, SecureString("not the master key, not at all"), true),
      CryptoException);
  EXPECT_EQ(kelsum.Records(), before);

  manager->SetAdmin({"Bob", "", PrincipalType::User}, kMasterKey, true);
  EXPECT_TRUE(IsAdmin(bob));
  manager->SetAdmin({"bob", "", PrincipalType::User}, kMasterKey, false);
  EXPECT_FALSE(IsAdmin(bob));
  // In version 6 taking the role away leaves no text at all, so the record looks like that of a
  // user who never had it.
  EXPECT_EQ(kelsum.Helper()->GetAdminKey(ValueOf(bob)), "");
}

TEST_F(KeyedPrincipalManagerTest, DemotingOnFormatFourLeavesAnEncryptedEmptyText) {
  // The fixture's manager is replaced so that ValueOf and SetAdmin both work in version 4. The
  // record must be made for the same version, hence the version passed to AddKeyed.
  manager = Make(KelsumVersion::V4, &session);
  LogIn("alice", Id(9));
  const auto bob = AddKeyed(2, "bob", PrincipalType::User, "", KelsumVersion::V4);
  manager->SetAdmin({"bob", "", PrincipalType::User}, kMasterKey, true);
  manager->SetAdmin({"bob", "", PrincipalType::User}, kMasterKey, false);
  const Tuple value = ValueOf(bob);
  const std::string adminText = kelsum.Helper()->GetAdminKey(value);
  // Unlike version 6, version 4 keeps a text after the role is taken away. Code that judges the
  // role by whether the text is empty would still see an administrator here.
  ASSERT_FALSE(adminText.empty());
  const PrincipalKeyCrypto crypto(kelsum.Helper(), KelsumVersion::V4);
  EXPECT_EQ(crypto.OpenKeyPair(kMasterKey, value)->Decrypt(adminText), "");
}

// A reset protects the same private key with a new password, so what was encrypted for the user
// stays readable. The master key makes this possible without the old password.
TEST_F(KeyedPrincipalManagerTest, AResetPasswordOpensTheSameKeysAndMayAskForAChange) {
  const auto bob = AddKeyed(2, "bob", PrincipalType::User);
  const Tuple old = ValueOf(bob);
  Auth::UserCredentials credentials;
  credentials.name = "BOB";
  credentials.type = PrincipalType::User;
  credentials.password = SecureString("a new password");
  manager->ResetPassword(kMasterKey, credentials, true);

  const Tuple value = ValueOf(bob);
  const auto oldData = kelsum.Helper()->GetPrincipalCryptoData(old);
  const auto data = kelsum.Helper()->GetPrincipalCryptoData(value);
  // Just the password-protected copy changes. The public key and the envelope under the master key
  // stay, and the envelope still yields the same private key as before.
  EXPECT_NE(data.privateKey, oldData.privateKey);
  EXPECT_EQ(data.publicKey, oldData.publicKey);
  EXPECT_EQ(data.envelope.descriptor, oldData.envelope.descriptor);
  const PrincipalKeyCrypto escrow(kelsum.Helper(), KelsumVersion::V6);
  EXPECT_TRUE(escrow.DecryptPrivateKey(kMasterKey, value) == escrow.DecryptPrivateKey(kMasterKey, old));
  const auto opened =
      CreateRSACryptoHelperFromProtectedPrivateKey(data.privateKey, credentials.password, KelsumVersion::V6);
  // The old password must stop working on the new record, or the reset would have had no effect.
  EXPECT_THROW(CreateRSACryptoHelperFromProtectedPrivateKey(data.privateKey, SecureString("password of bob"),
                                                            KelsumVersion::V6),
               CryptoException);
  const PrincipalKeyCrypto crypto(kelsum.Helper(), KelsumVersion::V6);
  const auto profile = crypto.ReadProfile(value, *opened);
  // The reset rewrites the profile to set the flag, and the text in it must survive.
  EXPECT_EQ(profile.text, "text of bob");
  EXPECT_EQ(profile.passwordChangeRequired, true);

  manager->ResetPassword(kMasterKey, credentials, false);
  // The key pair opened after the first reset reads the profile written by the second one, as the
  // pair itself did not change.
  EXPECT_EQ(crypto.ReadProfile(ValueOf(bob), *opened).passwordChangeRequired, false);
}

TEST_F(PrincipalManagerTest, DeletionTakesEveryMembershipAndRecordOfThePrincipalInOneBatch) {
  const auto alice = kelsum.AddUser(1, "alice", "");
  const auto bob = kelsum.AddUser(2, "bob", "");
  const auto staff = kelsum.AddGroup(10, "staff", "");
  const auto ops = kelsum.AddGroup(11, "ops", "");
  kelsum.AddMember(alice, staff);
  kelsum.AddMember(alice, ops);
  kelsum.AddMember(bob, staff);
  // The session spells the name "BOB" while the record says "bob": the check for one's own user
  // has to ignore case.
  LogIn("BOB", bob);

  const auto before = kelsum.Records();
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
              manager->DeleteUser({"bob", "", PrincipalType::User});
            }),
            "It is not allowed to delete your own user.");
  EXPECT_THROW(manager->DeleteUser({"nobody", "", PrincipalType::User}), UserException);
  EXPECT_EQ(kelsum.Records(), before);

  // Deleting a user has to clear the record itself, the scram record, the login item and the
  // memberships. Bob remains in staff, so the memberships of others are not touched.
  manager->DeleteUser({"Alice", "", PrincipalType::User});
  EXPECT_FALSE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(alice)));
  EXPECT_FALSE(kelsum.Has(kelsum.Helper()->MakeScramKey(alice)));
  EXPECT_FALSE(kelsum.Has(kelsum.Helper()->MakeLoginItemKey(alice, 1)));
  EXPECT_EQ(manager->GetGroupIds(alice), Ids{});
  EXPECT_EQ(manager->GetMemberIds(staff), Ids{bob});

  manager->DeleteGroup({"STAFF", "", PrincipalType::Group});
  EXPECT_FALSE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(staff)));
  // Removing the group also ends bob's membership, which would otherwise point to a group that no
  // longer exists.
  EXPECT_EQ(manager->GetGroupIds(bob), Ids{});
  EXPECT_TRUE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(ops)));

  // Without a session nobody is "own": the manager deletes whom it is asked.
  auto alone = Make(KelsumVersion::V6, nullptr);
  alone->DeleteUser({"bob", "", PrincipalType::User});
  EXPECT_FALSE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(bob)));
}

// Two users share a name apart from case, and the login name "Alice" matches neither spelling
// exactly. The candidates are tried by password: the one with id 1 fails, the one with id 2 fits,
// and the result carries that record's own spelling.
TEST_F(KeyedPrincipalManagerTest, TheFirstCandidateWhosePasswordFitsIsUnlocked) {
  const auto lower = AddKeyed(1, "alice", PrincipalType::User);
  const auto upper = AddKeyed(2, "ALICE", PrincipalType::User);
  LogCapture log;
  std::unique_ptr<Auth::LoggedInUser> user;
  {
    // The failed attempt is logged at debug level, so the level is lowered for this one call and
    // put back at the end of the block.
    ScopedRootLevel debug(Poco::Message::PRIO_DEBUG);
    user = manager->CryptoUnlock(Credentials("Alice", "password of ALICE"));
  }
  EXPECT_EQ(user->id, upper);
  EXPECT_EQ(user->name, "ALICE");
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Duplicate users found."), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG,
                      "Failed to login with current credentials. User ID: " + boost::uuids::to_string(lower)),
            1);
  const auto crypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(user->crypto);
  ASSERT_NE(crypto, nullptr);
  // Unlocking also decrypts the config key that was stored for the user, so the session can work
  // with it at once.
  EXPECT_TRUE(crypto->GetKelsumKey() == kConfigKey);
  // Both test passwords start with these words, so a count of zero shows that no captured message
  // holds one.
  EXPECT_EQ(log.Count("password of"), 0);

  struct Refusal {
    Auth::UserCredentials credentials;
    const char* message;
  };
  const std::string wrong = WrongCredentialsException().what();
  EXPECT_EQ(wrong, "Hmm, that didn't work. Please check your username / password.");
  // With a wrong password the message does not say which part was wrong. A name that does not
  // exist is answered differently below, by naming the user.
  EXPECT_EQ(MessageOf<WrongCredentialsException>(
                [&] { manager->CryptoUnlock(Credentials("alice", "password of nobody")); }),
            wrong);
  EXPECT_EQ(MessageOf<UserException>([&] { manager->CryptoUnlock(Credentials("bob", "password of bob")); }),
            "user bob does not exist");
  AddKeyed(3, "sam", PrincipalType::User, "sso");
  // This record has keys and a password like the others, but its provider is the single-sign-on
  // one, so a password login is refused with another exception than a wrong password.
  EXPECT_THROW(manager->CryptoUnlock(Credentials("sam", "token", "SSO")), InvalidStateException);
}

TEST_F(KeyedPrincipalManagerTest, TheLoggedInUsersPasswordMasterKeyAndGroupKeys) {
  const auto alice = AddKeyed(1, "alice", PrincipalType::User);
  const auto root = AddKeyed(2, "root", PrincipalType::User, "", KelsumVersion::V6, true);
  const auto staff = AddKeyed(3, "staff", PrincipalType::Group);
  const auto ops = AddKeyed(4, "ops", PrincipalType::Group);
  manager->AddUserToGroup(kMasterKey, {"alice", "", PrincipalType::User}, {"staff", "", PrincipalType::Group});
  manager->AddUserToGroup(kMasterKey, {"alice", "", PrincipalType::User}, {"ops", "", PrincipalType::Group});

  // Root was made as an administrator, so its login gives access to the master key. It is in no
  // group and gets an empty list of group keys.
  session.user = manager->CryptoUnlock(Credentials("root", "password of root"));
  EXPECT_TRUE(manager->LoadMasterKey() == kMasterKey);
  EXPECT_TRUE(manager->LoadCurrentUserGroupSecrets().empty());
  EXPECT_EQ(session.user->id, root);

  session.user = manager->CryptoUnlock(Credentials("alice", "password of alice"));
  // For a user without the role the master key comes back empty and nothing is thrown, so callers
  // have to check for an empty key before they use it.
  EXPECT_TRUE(manager->LoadMasterKey().empty());
  // The right password passes without a result, so the test needs no assertion: an exception would
  // fail it.
  manager->CheckCurrentUserPassword(SecureString("password of alice"));
  EXPECT_EQ(MessageOf<WrongCredentialsException>(
                [&] { manager->CheckCurrentUserPassword(SecureString("password of root")); }),
            WrongCredentialsException().what());
  const PrincipalKeyCrypto crypto(kelsum.Helper(), KelsumVersion::V6);
  const auto secrets = manager->LoadCurrentUserGroupSecrets();
  ASSERT_EQ(secrets.size(), 2U);
  // The groups come in the order of their ids, 3 before 4. Each key equals the one the master key
  // yields, though here it was opened with alice's own key through her membership.
  EXPECT_EQ(secrets[0].first, staff);
  EXPECT_TRUE(secrets[0].second == crypto.DecryptPrivateKey(kMasterKey, ValueOf(staff)));
  EXPECT_EQ(secrets[1].first, ops);
  EXPECT_TRUE(secrets[1].second == crypto.DecryptPrivateKey(kMasterKey, ValueOf(ops)));

  // An administrator opens any principal's key pair with the master key.
  const std::string alicePublic = kelsum.Helper()->GetPrincipalCryptoData(ValueOf(alice)).publicKey;
  // Alice is still the logged-in user, so it is the master key passed in that opens the pair and
  // not a role in the session. The three calls differ in how the principal is named and must give
  // the same pair.
  EXPECT_EQ(manager->GetPrincipalCrypto(kMasterKey, alice)->ExportKeyPair().first, alicePublic);
  EXPECT_EQ(manager->LoadPrincipalCrypto(kMasterKey, alice)->ExportKeyPair().first, alicePublic);
  EXPECT_EQ(manager->GetPrincipalCryptoByKey(kMasterKey, {"ALICE", "", PrincipalType::User})->ExportKeyPair().first,
            alicePublic);
  EXPECT_THROW(manager->GetPrincipalCrypto(SecureString("not the master key, not at all."), alice), CryptoException);
}

TEST_F(KeyedPrincipalManagerTest, SingleSignOnKeysAreSetUpOnceAndOnlyWithTheMasterKey) {
  AddKeyed(1, "alice", PrincipalType::User);
  AddKeyed(2, "root", PrincipalType::User, "", KelsumVersion::V6, true);
  // Before setup the two reads behave differently: a missing config key throws, while a missing
  // key record comes back as an empty result.
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { manager->LoadConfigKeyBySsoKey(); }), "No config key");
  EXPECT_FALSE(manager->LoadSsoKeyRecord());

  session.user = manager->CryptoUnlock(Credentials("alice", "password of alice"));
  const auto before = kelsum.Records();
  // Alice is no administrator, so LoadMasterKey gives her an empty key, and that empty key is what
  // gets refused.
  EXPECT_EQ(
      MessageOf<InvalidArgumentException>([&] { manager->StoreSsoConfigKey(kConfigKey, manager->LoadMasterKey()); }),
      "A master key is needed to set up single sign-on");
  // Version 3 has no single-sign-on records, so even the right master key does not help. Neither
  // refusal may write anything.
  EXPECT_THROW(Make(KelsumVersion::V3, &session)->StoreSsoConfigKey(kConfigKey, kMasterKey), InvalidStateException);
  EXPECT_EQ(kelsum.Records(), before);

  session.user = manager->CryptoUnlock(Credentials("root", "password of root"));
  const auto rootCrypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(session.user->crypto);
  EXPECT_TRUE(rootCrypto->GetConfigPrivateKey().empty());
  manager->StoreSsoConfigKey(kConfigKey, manager->LoadMasterKey());
  // The crypto object from before the setup now holds the new private key, so the administrator
  // need not log in again to use it.
  const SecureString ssoKey = rootCrypto->GetConfigPrivateKey();
  EXPECT_FALSE(ssoKey.empty());
  const auto once = kelsum.Records();
  // Setup adds two records: the config key encrypted for the new key pair, and the key pair's
  // private key under the master key.
  EXPECT_EQ(once.size(), before.size() + 2);
  // A second call must change nothing. A new key pair would no longer fit the private key that the
  // session already holds.
  manager->StoreSsoConfigKey(kConfigKey, kMasterKey);
  EXPECT_EQ(kelsum.Records(), once);

  // The config key is stored for the single-sign-on key pair, whose private
  // key lies under the master key.
  const auto envelope = manager->LoadSsoKeyRecord();
  ASSERT_TRUE(envelope);
  const auto ssoPair =
      CreateRSACryptoHelperFromPrivateKey(std::string(ssoKey.data(), ssoKey.size()), KelsumVersion::V6);
  // Whoever holds the single-sign-on private key can get the config key without knowing the master
  // key.
  EXPECT_EQ(ssoPair->Decrypt(manager->LoadConfigKeyBySsoKey()), std::string(kConfigKey.data(), kConfigKey.size()));

  // At their next login administrators open the key pair, other users do not.
  const auto again = manager->CryptoUnlock(Credentials("root", "password of root"));
  EXPECT_TRUE(std::dynamic_pointer_cast<Auth::UserCryptoConfig>(again->crypto)->GetConfigPrivateKey() == ssoKey);
  const auto alice = manager->CryptoUnlock(Credentials("alice", "password of alice"));
  EXPECT_TRUE(std::dynamic_pointer_cast<Auth::UserCryptoConfig>(alice->crypto)->GetConfigPrivateKey().empty());
}

// ---- Creation ----------------------------------------------------------------

Auth::V6::UserParams NewUser(const std::string& name, const std::string& password) {
  // Leaves masterKey unset, which makes a user without the administrator role. Tests that want an
  // administrator set it themselves.
  Auth::V6::UserParams params;
  params.key = {name, "", PrincipalType::User};
  params.password = SecureString(password);
  params.configKey = kConfigKey;
  params.profile.text = "text of " + name;
  return params;
}

TEST_F(KeyedPrincipalManagerTest, NewUsersAreRefusedWithoutPasswordOrWithATakenName) {
  // The existing principal is a group with a capital letter, so the conflict below is one across
  // both type and case.
  kelsum.AddGroup(1, "Bob", "");
  const auto before = kelsum.Records();
  // The name "admin" is refused as well, so the exception type shows the order of the checks: the
  // missing password is reported first. With a password the same name fails with a UserException.
  const auto noPassword = ThrownBy<CryptoException>([&] { manager->CreateUser(kMasterKey, NewUser("admin", "")); });
  EXPECT_NE(noPassword.what.find("Cannot create user without a password"), std::string::npos) << noPassword.what;
  EXPECT_THROW(manager->CreateUser(kMasterKey, NewUser("admin", "pw")), UserException);
  EXPECT_THROW(manager->CreateUser(kMasterKey, NewUser("", "pw")), InvalidArgumentException);

  // Written out as try and catch because the exception carries both sides of the conflict. The
  // requested name keeps the caller's spelling, the existing one that of the record.
  try {
    manager->CreateUser(kMasterKey, NewUser("bob", "pw"));
    ADD_FAILURE() << "no conflict";
  } catch (const Auth::V6::ConflictingPrincipalException& conflict) {
    EXPECT_NE(std::string(conflict.what()).find("Bob already exists."), std::string::npos) << conflict.what();
    EXPECT_EQ(conflict.GetRequestedName(), "bob");
    EXPECT_EQ(conflict.GetRequestedType(), "user");
    EXPECT_EQ(conflict.GetExistingName(), "Bob");
    EXPECT_EQ(conflict.GetExistingType(), "group");
  }
  // Groups go through the same name check as users, here against a group.
  EXPECT_THROW(manager->CreateGroup(kMasterKey, {"BOB", "", {}}), Auth::V6::ConflictingPrincipalException);
  EXPECT_EQ(kelsum.Records(), before);
}

TEST_F(KeyedPrincipalManagerTest, ANewUserUnlocksWithItsPasswordAndHoldsTheMasterKeyOnlyWhenGiven) {
  struct Case {
    KelsumVersion version;
    bool administrator;
    const char* adminKey;  // "master", "encrypted empty" or "none"
  };
  // For a user who is no administrator the two versions store different things: nothing in version
  // 6, an encrypted empty text in version 4. Administrators get the master key encrypted in both.
  const std::vector<Case> cases = {
      {KelsumVersion::V6, true, "master"},
      {KelsumVersion::V6, false, "none"},
      {KelsumVersion::V4, false, "encrypted empty"},
      {KelsumVersion::V4, true, "master"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version.ToString()) + " " + c.adminKey);
    manager = Make(c.version, &session);
    // All cases share one store, so each needs a name of its own to avoid a conflict with the
    // users created before it.
    const std::string name = "user" + std::to_string(n++);
    Auth::V6::UserParams params = NewUser(name, "password of " + name);
    if (c.administrator) {
      params.masterKey = kMasterKey;
    }
    // The counter was already raised for the name, so n is 1 in the first case, which goes through
    // CreateRootUser. Its user is called "user0", so the call does not depend on the name "root".
    const auto created =
        n == 1 ? manager->CreateRootUser(kMasterKey, params) : manager->CreateUser(kMasterKey, params);
    EXPECT_EQ(manager->GetPrincipalId({name, "", PrincipalType::User}), created.id);
    const auto user = manager->CryptoUnlock(Credentials(name, "password of " + name));
    EXPECT_EQ(user->id, created.id);
    const auto crypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(user->crypto);
    EXPECT_TRUE(crypto->GetKelsumKey() == kConfigKey);
    EXPECT_THROW(manager->CryptoUnlock(Credentials(name, "another password")), WrongCredentialsException);

    const Tuple value = ValueOf(created.id);
    const std::string adminText = kelsum.Helper()->GetAdminKey(value);
    const PrincipalKeyCrypto keys(kelsum.Helper(), c.version);
    if (std::string(c.adminKey) == "none") {
      EXPECT_EQ(adminText, "");
    } else {
      // Decrypting with the user's own key pair tells the two remaining cases apart: the plain
      // text is either the master key or empty.
      const std::string plain = keys.OpenKeyPair(kMasterKey, value)->Decrypt(adminText);
      EXPECT_EQ(plain, std::string(c.adminKey) == "master" ? std::string(kMasterKey.data(), kMasterKey.size()) : "");
    }
    session.user = manager->CryptoUnlock(Credentials(name, "password of " + name));
    // The comparison must be true for administrators and false for the others, so it is checked
    // against the flag and not merely expected to hold.
    EXPECT_EQ(manager->LoadMasterKey() == kMasterKey, c.administrator);
    EXPECT_EQ(keys.ReadProfile(value, *keys.OpenKeyPair(kMasterKey, value)).text, "text of " + name);
  }
}

TEST_F(KeyedPrincipalManagerTest, ANewGroupKeepsOnlyItsPublicKeyAndItsPrivateKeyUnderTheMasterKey) {
  const auto created = manager->CreateGroup(kMasterKey, {"staff", "", {}});
  const Tuple value = ValueOf(created.id);
  const auto data = kelsum.Helper()->GetPrincipalCryptoData(value);
  EXPECT_FALSE(data.publicKey.empty());
  // A group has no password, so there is no password-protected copy of its private key. The copy
  // under the master key is the one in its record, and members get theirs through their
  // memberships.
  EXPECT_EQ(data.privateKey, "");
  EXPECT_EQ(data.extra, "");
  EXPECT_EQ(data.adminKey, "");
  // The result of the creation holds the opened key pair, which lets the test compare the stored
  // keys with the real ones.
  const auto exported = static_cast<Auth::UserCryptoConfig&>(*created.crypto).ExportUserKeyPair();
  EXPECT_EQ(data.publicKey, exported.first);
  const PrincipalKeyCrypto keys(kelsum.Helper(), KelsumVersion::V6);
  // The data pointer and the size come from two separate decryptions. Both results live until the
  // end of the whole expression, so the pointer stays valid while the string is built.
  EXPECT_EQ(std::string(keys.DecryptPrivateKey(kMasterKey, value).data(),
                        keys.DecryptPrivateKey(kMasterKey, value).size()),
            exported.second);
}

// Sam starts with a record but no keys. Giving him keys needs the private key from the
// single-sign-on setup in the session, so the order is login, setup, then keys.
TEST_F(KeyedPrincipalManagerTest, ASingleSignOnPrincipalGetsItsKeysOnceFromAnAdministratorHoldingTheSsoKey) {
  AddKeyed(1, "root", PrincipalType::User, "", KelsumVersion::V6, true);
  AddKeyed(2, "alice", PrincipalType::User);
  const auto sam = manager->CreateSsoUser({{"sam", "sso", PrincipalType::User}, {}}).id;
  session.user = manager->CryptoUnlock(Credentials("root", "password of root"));
  const auto before = kelsum.Records();
  // Root has the master key, but the setup has not been done yet, so there is no single-sign-on
  // key to store sam's private key under.
  EXPECT_THROW(manager->EnsureSsoPrincipalKeys({"sam", "sso", PrincipalType::User}), InvalidStateException);
  // Alice already has keys, so the call has nothing to do and succeeds even before the setup.
  manager->EnsureSsoPrincipalKeys({"alice", "", PrincipalType::User});
  EXPECT_EQ(kelsum.Records(), before);

  manager->StoreSsoConfigKey(kConfigKey, manager->LoadMasterKey());
  manager->EnsureSsoPrincipalKeys({"SAM", "SSO", PrincipalType::User});
  const Tuple value = ValueOf(sam);
  ASSERT_TRUE(kelsum.Helper()->HasCrypto(value));
  const auto once = kelsum.Records();
  manager->EnsureSsoPrincipalKeys({"sam", "sso", PrincipalType::User});
  // The second call finds keys in place and writes nothing. New keys would cut the principal off
  // from what was encrypted for the old ones.
  EXPECT_EQ(kelsum.Records(), once);

  // The holder of the single-sign-on key recovers the principal's private
  // key, as does the holder of the master key.
  const auto rootCrypto = std::dynamic_pointer_cast<Auth::UserCryptoConfig>(session.user->crypto);
  const SecureString ssoKey = rootCrypto->GetConfigPrivateKey();
  const PrincipalKeyCrypto keys(kelsum.Helper(), KelsumVersion::V6);
  const auto data = kelsum.Helper()->GetPrincipalCryptoData(value);
  // The protected tuple is the copy for the holder of the single-sign-on key, and the envelope is
  // the one for the master key. Both must contain the same private key.
  const Tuple plain = DecryptFromTuple(*keys.KeyPairFromPrivateKey(ssoKey), data.protectedTuple);
  const SecureString escrowed = keys.DecryptPrivateKey(kMasterKey, value);
  EXPECT_EQ(kelsum.Helper()->GetSsoKeyFromValue(plain), std::string(escrowed.data(), escrowed.size()));

  // The role can now be given.
  manager->SetAdmin({"sam", "sso", PrincipalType::User}, kMasterKey, true);
  // The role text is encrypted for the principal, so it takes a key pair, which sam did not have
  // at the start.
  EXPECT_TRUE(IsAdmin(sam));
}

// ---- Profiles and passwords ----------------------------------------------------

TEST_F(KeyedPrincipalManagerTest, AWrittenProfileReplacesTheStoredOneAndOnlyItsOwnKeysReadIt) {
  const auto bob = AddKeyed(2, "bob", PrincipalType::User);
  const PrincipalKey key{"bob", "", PrincipalType::User};
  EXPECT_EQ(manager->GetPrincipalProfile(kMasterKey, key).text, "text of bob");
  const Tuple old = ValueOf(bob);

  struct Case {
    Auth::V6::PrincipalProfile written;
  };
  // Each case leaves out something the one before it or the stored record had, so an update that
  // merged instead of replacing would show. The text "new text", for example, must be gone after
  // the third case.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt}},
      {{std::string("new text"), std::nullopt, true}},
      {{std::nullopt, std::string("external id"), false}},
  };
  for (const Case& c : cases) {
    manager->UpdatePrincipal(kMasterKey, key, c.written);
    const auto read = manager->GetPrincipalProfile(kMasterKey, key);
    EXPECT_EQ(read.text, c.written.text);
    EXPECT_EQ(read.externalId, c.written.externalId);
    EXPECT_EQ(read.passwordChangeRequired, c.written.passwordChangeRequired);
  }
  const Tuple value = ValueOf(bob);
  // Replacing the profile must leave the name and the keys as they were, including the copy of the
  // private key under the password.
  EXPECT_EQ(kelsum.Helper()->GetKeyFieldText1(value), "bob");
  EXPECT_EQ(kelsum.Helper()->GetPrincipalCryptoData(value).privateKey,
            kelsum.Helper()->GetPrincipalCryptoData(old).privateKey);
  EXPECT_EQ(kelsum.Helper()->GetPrincipalCryptoData(value).publicKey,
            kelsum.Helper()->GetPrincipalCryptoData(old).publicKey);
  // The profile is not stored in the clear.
  EXPECT_EQ(PrincipalTest::Hex(value).find(PrincipalTest::Hex(BuildTuple({std::string("external id")}))),
            std::string::npos);

  const auto before = kelsum.Records();
  EXPECT_THROW(manager->UpdatePrincipal(SecureString("not the master key, not at all."), key, {}), CryptoException);
  EXPECT_EQ(kelsum.Records(), before);
}

TEST_F(KeyedPrincipalManagerTest, APasswordChangeReprotectsTheKeyAndClearsAPendingChangeInOneWrite) {
  const auto bob = AddKeyed(2, "bob", PrincipalType::User);
  // The reset sets the flag that asks for a new password, which gives the later change something
  // to clear.
  manager->ResetPassword(kMasterKey, Credentials("bob", "given by the admin"), true);
  session.user = manager->CryptoUnlock(Credentials("bob", "given by the admin"));
  EXPECT_TRUE(manager->IsPasswordChangeRequired());
  EXPECT_TRUE(manager->LoadConfigKey() == kConfigKey);
  EXPECT_TRUE(manager->LoadSsoPrivateKey().empty());

  const auto before = kelsum.Records();
  // The old password is checked before anything is written, so a wrong guess leaves the records as
  // they were.
  EXPECT_EQ(MessageOf<WrongCredentialsException>(
                [&] { manager->ChangePassword(SecureString("a guess"), SecureString("mine")); }),
            WrongCredentialsException().what());
  EXPECT_EQ(kelsum.Records(), before);

  const auto escrowBefore = kelsum.Helper()->GetPrincipalCryptoData(ValueOf(bob));
  // One call does two things: it protects the private key with the new password and clears the
  // flag in the profile. The profile text must survive the second step.
  manager->ChangePassword(SecureString("given by the admin"), SecureString("mine"));
  EXPECT_FALSE(manager->IsPasswordChangeRequired());
  EXPECT_EQ(manager->GetCurrentUserProfile().text, "text of bob");
  // The new password replaces the old one at once. The session from before the change could still
  // read the profile above, since the key pair is the same.
  EXPECT_THROW(manager->CryptoUnlock(Credentials("bob", "given by the admin")), WrongCredentialsException);
  session.user = manager->CryptoUnlock(Credentials("bob", "mine"));
  EXPECT_EQ(kelsum.Helper()->GetPrincipalCryptoData(ValueOf(bob)).publicKey, escrowBefore.publicKey);

  // Users change their own profile without the master key. The flag is left absent here, and the
  // last check shows that an absent flag means no change is required.
  manager->UpdateCurrentPrincipal({std::string("my own text"), std::nullopt, std::nullopt});
  EXPECT_EQ(manager->GetCurrentUserProfile().text, "my own text");
  EXPECT_EQ(manager->GetPrincipalProfile(kMasterKey, {"bob", "", PrincipalType::User}).text, "my own text");
  EXPECT_FALSE(manager->IsPasswordChangeRequired());
}

// ---- Listings and details --------------------------------------------------------

std::vector<std::string> Describe(const Auth::V6::PrincipalInfoList& list) {
  // Turns each entry into one line such as "root*(text of root):staff;", with a star for the
  // administrator role and "-" for a profile text that is not there. The order of the entries and
  // of their related names is kept, so the comparisons check it too.
  std::vector<std::string> texts;
  for (const auto& info : list) {
    std::string text =
        info.record.name + (info.record.isAdmin ? "*" : "") + "(" + info.record.profile.text.value_or("-") + "):";
    for (const auto& related : info.related) {
      text += related.name + ";";
    }
    texts.push_back(text);
  }
  return texts;
}

TEST_F(KeyedPrincipalManagerTest, ListingsShowRolesAndProfilesOnlyToTheHolderOfTheMasterKey) {
  const auto alice = AddKeyed(1, "alice", PrincipalType::User);
  const auto root = AddKeyed(2, "root", PrincipalType::User, "", KelsumVersion::V6, true);
  const auto staff = AddKeyed(3, "staff", PrincipalType::Group);
  manager->AddUserToGroup(kMasterKey, {"alice", "", PrincipalType::User}, {"staff", "", PrincipalType::Group});
  manager->AddUserToGroup(kMasterKey, {"root", "", PrincipalType::User}, {"staff", "", PrincipalType::Group});

  session.user = manager->CryptoUnlock(Credentials("root", "password of root"));
  EXPECT_EQ(Describe(manager->ListUsers()),
            (std::vector<std::string>{"alice(text of alice):staff;", "root*(text of root):staff;"}));
  EXPECT_EQ(Describe(manager->ListGroups()), (std::vector<std::string>{"staff(text of staff):alice;root;"}));
  session.user = manager->CryptoUnlock(Credentials("alice", "password of alice"));
  // Alice sees the same names and memberships as root, but neither the star nor the texts. A
  // missing star in a listing therefore does not prove that a user lacks the role.
  EXPECT_EQ(Describe(manager->ListUsers()), (std::vector<std::string>{"alice(-):staff;", "root(-):staff;"}));

  // Alice is still logged in, yet the role shows, because these calls use the master key passed to
  // them and not the one of the session.
  const auto byId = manager->GetPrincipalInfoById(kMasterKey, root);
  EXPECT_TRUE(byId.record.isAdmin);
  EXPECT_EQ(byId.record.name, "root");
  EXPECT_EQ(manager->GetPrincipalInfo(kMasterKey, {"ALICE", "", PrincipalType::User}).record.id, alice);
  EXPECT_EQ(MessageOf<UserException>([&] { manager->GetPrincipalInfoById(kMasterKey, Id(77)); }),
            "Invalid principal id: " + boost::uuids::to_string(Id(77)));
  EXPECT_THROW(
      manager->GetPrincipalInfo(SecureString("not the master key, not at all."), {"alice", "", PrincipalType::User}),
      CryptoException);

  // Details keep the membership order and leave out what is gone.
  const auto gone = Id(60);
  // Writes a membership for an id that has no principal record, as if the user had vanished. Its
  // plain "x" is no encrypted key, so reading the details must not depend on opening it.
  kelsum.Put(kelsum.Helper()->MakeMembershipKey(gone, staff), kelsum.Helper()->MakeMembershipValue("x"));
  LogCapture log;
  const auto details = manager->GetPrincipalDetails(kMasterKey, {"staff", "", PrincipalType::Group});
  // The vanished member is left out of the list and logged once as a warning, and it does not make
  // the whole request fail.
  ASSERT_EQ(details.related.size(), 2U);
  EXPECT_EQ(details.related[0].id, alice);
  EXPECT_EQ(details.related[1].id, root);
  EXPECT_TRUE(details.related[1].isAdmin);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Related principal not found: " + boost::uuids::to_string(gone)),
            1);
  // For a user the related entries are its groups, for a group its members; the same call serves
  // both.
  const auto user = manager->GetPrincipalDetails(kMasterKey, {"root", "", PrincipalType::User});
  ASSERT_EQ(user.related.size(), 1U);
  EXPECT_EQ(user.related[0].id, staff);
}

}  // namespace
