// Single-sign-on users who are no administrators, each logging in on a
// client of its own through the hub's principal service (a session of the
// single sign-on provider, to which the hub lists the user's own login
// items: its record, its memberships and its groups): a user without a key
// pair of its own, a group member without one, and a member who has one.
// Each reaches its own shares and those of its groups; the shares of a
// single-sign-on group come through the kelsum's single-sign-on key pair,
// which every such user holds after login. A user who is given its key pair
// while logged in (by its first share) picks it up from the change of its
// record; a change whose share refresh times out is handled again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "ScopedDebugPoints.h"
#include "SessionTestKelsum.h"

namespace SessionV6Test {
namespace {

using Auth::V6::ClientPrincipalManager;

// Single-sign-on secrets are AES-256 keys: 32 bytes.
const std::string kSecret = "the kelsum's single sign-on key!";
const FileId kDocs(40, 1);
const FileId kOps(41, 1);

PrincipalKey SsoUser(const std::string& name) { return PrincipalKey{name, "sso", PrincipalType::User}; }
const PrincipalKey kCrew{"crew", "sso", PrincipalType::Group};
// A group without keys or shares until a test gives it one.
const PrincipalKey kNight{"night", "sso", PrincipalType::Group};

std::set<FileId> RootsOf(const ShareAccessList& shares) {
  std::set<FileId> roots;
  for (const ShareAccess& share : shares) {
    roots.insert(share.rootId);
  }
  return roots;
}

class SingleSignOnSharesTest : public SessionKelsum {
 protected:
  static std::vector<TestFileSystem::Entry> Entries() {
    std::vector<TestFileSystem::Entry> entries = DefaultEntries();
    entries.push_back({"docs", kDocs, true});
    entries.push_back({"ops", kOps, true});
    return entries;
  }

  /// The root user with single sign-on set up, and the single-sign-on users
  /// kim (no keys, no group), lee (no keys, in crew and night) and max (in
  /// crew, with keys from his own share of "docs"); crew shares "projects",
  /// night nothing.
  UserSide SetUpKelsum() {
    UserSide root = StartRoot(1, Entries());
    CallExternal(0, root.Session(), &Auth::V6::AuthInitializer::InitSsoIntegration, SecureString(kSecret));
    for (const char* name : {"kim", "lee", "max"}) {
      ids_[name] =
          CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
                       Auth::V6::NewUserRequest{SsoUser(name), SecureString()}, Auth::V6::PrincipalProfile{});
    }
    CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup, kCrew, Auth::V6::PrincipalProfile{});
    ids_["night"] =
        CallExternal(0, root.Session(), &ClientPrincipalManager::CreateGroup, kNight, Auth::V6::PrincipalProfile{});
    CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, SsoUser("lee"), kCrew);
    CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, SsoUser("lee"), kNight);
    CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, SsoUser("max"), kCrew);
    Grant(root, kCrew, "/projects", Permissions(Permission::Read));
    Grant(root, SsoUser("max"), "/docs", Permissions({Permission::Read, Permission::Write}));
    Sync(*root.side.client);
    return root;
  }

  static void Grant(const UserSide& by, const PrincipalKey& key, const std::string& path, Permissions permissions) {
    CallExternal(0, by.Session(), &Auth::ShareManager::GrantAccess, key, path, permissions);
  }

  /// `name`'s session on client `node`, logged in with the kelsum's secret.
  UserSide LogInSsoUser(NodeId node, const std::string& name, const ActorRef& store = nullptr) {
    UserSide user = StartUser(node, name, kSecret, store, Entries(), "sso");
    if (store == nullptr) {
      Sync(*user.side.client);
    }
    LogIn(user);
    return user;
  }

  static bool HoldsOwnKeyPair(const UserSide& user) {
    const auto crypto = CallExternal(0, user.Session(), &Auth::SessionInfoProvider::GetUserCryptoConfig);
    return dynamic_cast<const Auth::UserCryptoConfig&>(*crypto).HasUserKeyPair();
  }

  std::map<std::string, Auth::PrincipalId> ids_;
};

TEST_P(SingleSignOnSharesTest, EachKindOfUserLogsInAndReachesItsOwnAndItsGroupsShares) {
  const UserSide root = SetUpKelsum();
  struct Case {
    const char* name;
    bool ownKeyPair;
    std::set<FileId> shares;
  };
  const std::vector<Case> cases = {
      {"kim", false, {}},
      {"lee", false, {kProjects}},
      {"max", true, {kProjects, kDocs}},
  };
  NodeId node = 2;
  for (const Case& c : cases) {
    const UserSide user = LogInSsoUser(node++, c.name);
    const Auth::Principal current = CallExternal(0, user.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal);
    EXPECT_EQ(current.id, ids_[c.name]) << c.name;
    EXPECT_FALSE(CallExternal(0, user.Session(), &Auth::UserSession::IsAdmin)) << c.name;
    EXPECT_EQ(HoldsOwnKeyPair(user), c.ownKeyPair) << c.name;
    ASSERT_TRUE(user.shares->WaitFor(1)) << c.name << ": the login hands the shares on";
    EXPECT_EQ(RootsOf(user.shares->At(0)), c.shares) << c.name;
    const ShareAccessList listed = CallExternal(0, user.Session(), &Auth::UserSession::ListShares);
    EXPECT_EQ(RootsOf(listed), c.shares) << c.name;
    for (const ShareAccess& share : listed) {
      const Permissions expected =
          share.rootId == kDocs ? Permissions({Permission::Read, Permission::Write}) : Permissions(Permission::Read);
      EXPECT_EQ(share.access.permissions, expected) << c.name;
      EXPECT_EQ(std::string(share.access.fwdKey.data(), share.access.fwdKey.size()),
                "forward key of " + share.rootId.ToString())
          << c.name;
    }
  }
}

// lee, logged in without keys, is given his own share of "ops": the change
// of his record brings him his key pair, and the shares handed on then hold
// "ops" beside his group's.
TEST_P(SingleSignOnSharesTest, AUserGivenItsKeyPairWhileLoggedInPicksItUp) {
  const UserSide root = SetUpKelsum();
  const UserSide lee = LogInSsoUser(2, "lee");
  ASSERT_TRUE(lee.shares->WaitFor(1));
  ASSERT_EQ(RootsOf(lee.shares->At(0)), std::set<FileId>{kProjects});
  ASSERT_FALSE(HoldsOwnKeyPair(lee));

  Grant(root, SsoUser("lee"), "/ops", Permissions(Permission::Read));
  Sync(*root.side.client);
  Sync(*lee.side.client);
  EXPECT_TRUE(lee.shares->WaitForMatch([](const ShareAccessList& shares) {
    return RootsOf(shares) == std::set<FileId>{kProjects, kOps};
  })) << "the shares handed on after the change hold lee's own";
  EXPECT_TRUE(HoldsOwnKeyPair(lee));
  EXPECT_EQ(RootsOf(CallExternal(0, lee.Session(), &Auth::UserSession::ListShares)),
            (std::set<FileId>{kProjects, kOps}));
}

// A single-sign-on group of lee's gets its key pair with its first share:
// the change of its record reaches lee's session while the principal service
// does not answer in time. The refresh of the shares comes back a second
// later and then hands the group's share on.
TEST_P(SingleSignOnSharesTest, AGroupsChangeWhoseShareRefreshTimesOutIsHandledAgain) {
  const UserSide root = SetUpKelsum();
  // lee's session reads the root's client's store: only the updates the test
  // hands it reach it.
  const UserSide lee = LogInSsoUser(2, "lee", root.side.client->actor);
  ASSERT_TRUE(lee.shares->WaitFor(1));
  ASSERT_EQ(RootsOf(lee.shares->At(0)), std::set<FileId>{kProjects});
  Grant(root, kNight, "/ops", Permissions(Permission::Read));

  ScopedDebugPoints timeout;
  timeout.SetCondition("TimeoutListLoginItems", 1);
  LogCapture capture(lee.side.name);
  auto changed = std::make_shared<MetaStoreRemoteUpdate>();
  changed->key = Auth::V6::PrincipalKeyValueHelper().MakePrincipalKey(ids_["night"]);
  changed->value = Tuple();
  CallExternal(0, lee.Session(), &MetaStoreObserver::OnRemoteUpdates,
               MetaStoreObserver::MetaStoreTransaction{changed});
  EXPECT_EQ(capture.Count("Failed to handle a remote update due to: I/O timeout."), 1) << capture.Joined();
  EXPECT_EQ(lee.shares->Size(), 1u) << "nothing handed on yet";
  EXPECT_TRUE(lee.shares->WaitForMatch([](const ShareAccessList& shares) {
    return RootsOf(shares) == std::set<FileId>{kProjects, kOps};
  })) << "the retry hands the group's new share on";
  EXPECT_FALSE(HoldsOwnKeyPair(lee));
  EXPECT_EQ(capture.Count("Failed to handle a remote update"), 1) << capture.Joined();
}

INSTANTIATE_TEST_SUITE_P(Hub, SingleSignOnSharesTest,
                         ::testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
