// The legacy principal manager straight over a kelsum's principal records in
// a real metadata store on LMDB: what it is built with per kelsum version,
// its lookups by key, id and membership, the logged-in user's groups, and the
// operations it answers without records of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/PrincipalManager.h"
#include "PrincipalTestKelsum.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::PrincipalManager;
using Auth::V6::PrincipalManagerParams;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalTestKelsum;
using Ids = std::vector<boost::uuids::uuid>;

class TestSession final : public Auth::SessionInfoProvider {
 public:
  std::shared_ptr<Auth::LoggedInUser> GetLoggedInUser() const override { return user; }
  std::shared_ptr<UserCryptoConfig> GetUserCryptoConfig() const override { return user ? user->crypto : nullptr; }
  Auth::Principal GetCurrentPrincipal() const override { return user ? *user : Auth::Principal(); }

  std::shared_ptr<Auth::LoggedInUser> user;
};

class PrincipalManagerTest : public testing::Test {
 protected:
  std::unique_ptr<PrincipalManager> Make(KelsumVersion version, const Auth::SessionInfoProvider* session) {
    PrincipalManagerParams params;
    params.sessionInfo = session;
    params.metaStore = &kelsum.Store();
    params.keyValueHelper = kelsum.Helper();
    params.kelsumVersion = version;
    return std::make_unique<PrincipalManager>(params);
  }

  void LogIn(const std::string& name, const boost::uuids::uuid& id) {
    session.user = std::make_shared<Auth::LoggedInUser>();
    session.user->name = name;
    session.user->type = PrincipalType::User;
    session.user->id = id;
  }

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
  EXPECT_THROW(Make(KelsumVersion::V3, nullptr)->CreateSsoUser({{"sam", "sso", PrincipalType::User}, {}}),
               InvalidStateException);
  EXPECT_EQ(kelsum.Records(), before);
}

TEST_F(PrincipalManagerTest, RefusesToBeBuiltWithoutStoreOrHelper) {
  PrincipalManagerParams noStore;
  noStore.keyValueHelper = kelsum.Helper();
  EXPECT_THROW(PrincipalManager{noStore}, InvalidArgumentException);
  PrincipalManagerParams noHelper;
  noHelper.metaStore = &kelsum.Store();
  EXPECT_THROW(PrincipalManager{noHelper}, InvalidArgumentException);
}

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
    ASSERT_EQ(found->IsValid(), c.found != nullptr) << c.key;
    if (c.found != nullptr) {
      EXPECT_EQ(kelsum.Helper()->GetKeyFieldText1(found->GetValue()), c.found);
    }
  }
  EXPECT_EQ(manager->GetPrincipalId({"Alice", "", PrincipalType::User}), aliceId);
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
  EXPECT_EQ(MessageOf<UserException>([&] { manager->GetPrincipal(unknown); }), "Invalid principal id!");
  EXPECT_EQ(MessageOf<UserException>([&] { manager->FindPrincipalRequiredById(unknown); }),
            "Invalid principal id: " + boost::uuids::to_string(unknown));
}

TEST_F(PrincipalManagerTest, TheRootUserIsTheOwnProvidersUserNamedRoot) {
  EXPECT_THROW(manager->GetRootUserId(), UserException);
  kelsum.AddGroup(1, "root", "");
  kelsum.AddUser(2, "root", "azure");
  EXPECT_THROW(manager->GetRootUserId(), UserException);
  const auto rootId = kelsum.AddUser(3, "root", "");
  EXPECT_EQ(manager->GetRootUserId(), rootId);
}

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
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { alone->GetCurrentUserGroupIds(); }),
            "There's no logged in user!");
}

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
    EXPECT_EQ(helper.IsSameProvider({"x", c.a, PrincipalType::User}, {"y", c.b, PrincipalType::Group}), c.same)
        << c.a << " / " << c.b;
  }
}

TEST_F(PrincipalManagerTest, KeepsNoScramRecordsAndNoStateOfTheLoggedInUser) {
  kelsum.AddUser(1, "alice", "");
  const auto before = kelsum.Records();
  for (const PrincipalKey& key :
       {PrincipalKey{"alice", "", PrincipalType::User}, PrincipalKey{"nobody", "azure", PrincipalType::Group}}) {
    EXPECT_EQ(MessageOf<NotImplementedException>([&] { manager->UpgradeToScramAuth(key, SecureString("pw")); }),
              "Scram is not used by legacy principal manager");
  }
  EXPECT_EQ(kelsum.Records(), before);
  const Tuple update = BuildTuple({uint8_t{6}, uint8_t{1}});
  EXPECT_EQ(manager->CheckCurrentUserUpdate(1, update), 0U);
  EXPECT_EQ(manager->LoadCurrentUserRecord().Size(), 0U);
  manager->ResetCache();
  EXPECT_EQ(manager->GetPrincipal(Id(1)).name, "alice");
}

TEST_F(PrincipalManagerTest, ChangesAreWrittenToTheMetadataStore) {
  const auto created = manager->CreateSsoUser({{"sam", "sso", PrincipalType::User}, {}});
  EXPECT_TRUE(kelsum.Has(kelsum.Helper()->MakePrincipalKey(created.id)));
  EXPECT_EQ(manager->GetPrincipal(created.id).name, "sam");
}

}  // namespace
