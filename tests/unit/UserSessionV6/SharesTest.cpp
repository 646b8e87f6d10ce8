// Shares granted and revoked through an administrator's session, as the
// file system and the other principals see them: the display names kelsums
// below format 6 give shares (the last name of the path, made unique among
// the principal's share names ignoring case, kept on a second grant; "/" for
// the root) and format 6 does not, the notices the file system hears (the
// last revocation of an entry says so), the principals of a share in order of
// provider and name, the administrators on the root share of the listing, and
// a deleted principal's entries revoked with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ScopedDebugPoints.h"
#include "ThrownBy.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "SessionTestKelsum.h"

namespace SessionV6Test {
namespace {

using Auth::V6::ClientPrincipalManager;

constexpr char kPassword[] = "Us3r-Passw0rd!";
const FileId kVideoA(30, 1);
const FileId kVideoB(31, 1);
const FileId kVideoC(32, 1);

PrincipalKey User(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::User}; }
PrincipalKey Group(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::Group}; }

class SharesTest : public SessionKelsum {
 protected:
  static std::vector<TestFileSystem::Entry> Entries() {
    std::vector<TestFileSystem::Entry> entries = DefaultEntries();
    entries.push_back({"a/video", kVideoA, true});
    entries.push_back({"b/Video_1", kVideoB, true});
    entries.push_back({"c/Video", kVideoC, true});
    return entries;
  }
  static void Grant(const UserSide& by, const PrincipalKey& key, const std::string& path, Permissions permissions) {
    CallExternal(0, by.Session(), &Auth::ShareManager::GrantAccess, key, path, permissions);
  }
  static void Revoke(const UserSide& by, const PrincipalKey& key, const std::string& path) {
    CallExternal(0, by.Session(), &Auth::ShareManager::RevokeAccess, key, path);
  }
  static Auth::ShareInfo Info(const UserSide& by, const std::string& path) {
    return CallExternal(0, by.Session(), &Auth::ShareManager::GetShareInfo, path);
  }
  /// The name the share at `path` has for the group staff.
  static std::optional<std::string> NameAt(const UserSide& by, const std::string& path) {
    for (const Auth::SharePrincipalAccess& held : Info(by, path).principals) {
      if (held.principalName == "staff") {
        return held.name;
      }
    }
    ADD_FAILURE() << "staff holds no share of " << path;
    return std::nullopt;
  }
  Auth::PrincipalId CreateGroup(const UserSide& by, const std::string& name) {
    return CallExternal(0, by.Session(), &ClientPrincipalManager::CreateGroup, Group(name),
                        Auth::V6::PrincipalProfile{});
  }
  std::optional<std::string> Expected(const std::string& name) const {
    return Version() < KelsumVersion::V6 ? std::optional<std::string>(name) : std::nullopt;
  }
};

TEST_P(SharesTest, BelowFormatSixASharesNameIsItsPathsLastNameMadeUniqueAndKeptOnTheNextGrant) {
  UserSide root = StartRoot(1, Entries());
  CreateGroup(root, "staff");
  Grant(root, Group("staff"), "/", Permissions{Permission::Read, Permission::Write});
  EXPECT_EQ(NameAt(root, "/"), Expected("/"));
  Grant(root, Group("staff"), "/a/video", Permission::Read);
  Grant(root, Group("staff"), "/b/Video_1", Permission::Read);
  Grant(root, Group("staff"), "/c/Video", Permission::Read);
  EXPECT_EQ(NameAt(root, "/a/video"), Expected("video"));
  EXPECT_EQ(NameAt(root, "/b/Video_1"), Expected("Video_1"));
  EXPECT_EQ(NameAt(root, "/c/Video"), Expected("Video_2")) << "video and Video_1 are taken, ignoring case";

  // A second grant changes the permissions and keeps the name.
  Grant(root, Group("staff"), "/a/video", Permissions{Permission::Read, Permission::Write});
  const Auth::ShareInfo again = Info(root, "/a/video");
  ASSERT_EQ(again.principals.size(), 1u);
  EXPECT_EQ(again.principals[0].name, Expected("video"));
  EXPECT_EQ(again.principals[0].permissions, (Permissions{Permission::Read, Permission::Write}));
  EXPECT_EQ(again.path, "/a/video");
}

TEST_P(SharesTest, TheFileSystemHearsEveryGrantAndRevocationAndWhenAnEntryHasNobodyLeft) {
  UserSide root = StartRoot(1, Entries());
  const Auth::PrincipalId staff = CreateGroup(root, "staff");
  const Auth::PrincipalId crew = CreateGroup(root, "crew");
  Grant(root, Group("staff"), "/projects", Permission::Read);
  Grant(root, Group("crew"), "/projects", Permission::Read);
  Revoke(root, Group("staff"), "/projects");
  Revoke(root, Group("crew"), "/projects");
  ASSERT_TRUE(root.notices->WaitFor(4));
  EXPECT_EQ(root.notices->At(0), "granted /projects " + boost::uuids::to_string(staff));
  EXPECT_EQ(root.notices->At(1), "granted /projects " + boost::uuids::to_string(crew));
  EXPECT_EQ(root.notices->At(2), "revoked /projects " + boost::uuids::to_string(staff));
  EXPECT_EQ(root.notices->At(3), "revoked /projects " + boost::uuids::to_string(crew) + " last");
  EXPECT_TRUE(Info(root, "/projects").principals.empty());

  // A principal deleted with its shares takes them along, each announced.
  Grant(root, Group("staff"), "/projects", Permission::Read);
  Grant(root, Group("staff"), "/a/video", Permission::Read);
  CallExternal(0, root.Session(), &ClientPrincipalManager::DeleteGroup, Group("staff"));
  ASSERT_TRUE(root.notices->WaitFor(8));
  // In the store's order of the entries; each notice but the last one's
  // carries the flag.
  const std::string id = " " + boost::uuids::to_string(staff);
  const std::vector<std::string> deleted = {root.notices->At(6), root.notices->At(7)};
  const std::vector<std::string> either = {"revoked /projects" + id + " last", "revoked /a/video" + id};
  const std::vector<std::string> other = {"revoked /a/video" + id + " last", "revoked /projects" + id};
  EXPECT_TRUE(deleted == either || deleted == other) << deleted[0] << " | " << deleted[1];
  EXPECT_TRUE(Info(root, "/projects").principals.empty());
  EXPECT_TRUE(Info(root, "/a/video").principals.empty());
}

TEST_P(SharesTest, ArmedFalseShareHintsPartTheFileSystemsNoticesFromTheStore) {
  UserSide root = StartRoot(1, Entries());
  const Auth::PrincipalId staff = CreateGroup(root, "staff");
  ScopedDebugPoints points;
  const std::string id = " " + boost::uuids::to_string(staff);

  // The file system hears of a grant whose entry is never written.
  points.Arm("FalseShareHint.GrantAccess", "RaiseKeyStoreCommitException", 1, 1);
  EXPECT_THROW(Grant(root, Group("staff"), "/projects", Permission::Read), KeyStoreCommitException);
  ASSERT_EQ(root.notices->Size(), 1u);
  EXPECT_EQ(root.notices->At(0), "granted /projects" + id);
  EXPECT_TRUE(Info(root, "/projects").principals.empty());

  // The entry goes, and the file system is never told.
  Grant(root, Group("staff"), "/projects", Permission::Read);
  ASSERT_EQ(Info(root, "/projects").principals.size(), 1u);
  points.Arm("FalseShareHint.RevokeAccess", "RaiseKeyStoreCommitException", 1, 1);
  EXPECT_THROW(Revoke(root, Group("staff"), "/projects"), KeyStoreCommitException);
  EXPECT_TRUE(Info(root, "/projects").principals.empty());
  EXPECT_EQ(root.notices->Size(), 2u) << "no revocation notice";
}

TEST_P(SharesTest, AnAdministratorsRefusedDeletionOfTheirOwnUserRevokesNothing) {
  UserSide root = StartRoot(1, Entries());
  CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
               Auth::V6::NewUserRequest{User("ann"), SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("ann"), std::string("$admin"));
  Grant(root, User("ann"), "/projects", Permission::Read);
  Grant(root, User("ann"), "/a/video", Permission::Read);
  UserSide ann = StartUser(2, "ann", kPassword, root.side.client->actor, Entries());
  LogIn(ann);
  const size_t heard = ann.notices->Size();

  try {
    CallExternal(0, ann.Session(), &ClientPrincipalManager::DeleteUser, User("ann"));
    ADD_FAILURE() << "the deletion of the own user went through";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), "It is not allowed to delete your own user.");
  }
  // The file system of the session is told of no revocation, and both
  // shares still hold the user.
  EXPECT_EQ(ann.notices->Size(), heard) << ann.notices->At(ann.notices->Size() - 1);
  for (const char* path : {"/projects", "/a/video"}) {
    const std::vector<Auth::SharePrincipalAccess> principals = Info(root, path).principals;
    ASSERT_EQ(principals.size(), 1u) << path;
    EXPECT_EQ(principals[0].principalName, "ann") << path;
  }

  // Deleted by another administrator, the user's shares go, each announced.
  CallExternal(0, root.Session(), &ClientPrincipalManager::DeleteUser, User("ann"));
  const size_t before = root.notices->Size();
  EXPECT_TRUE(Info(root, "/projects").principals.empty());
  EXPECT_TRUE(Info(root, "/a/video").principals.empty());
  ASSERT_GE(before, 2u);
  EXPECT_EQ(root.notices->At(before - 1).rfind("revoked ", 0), 0u) << root.notices->At(before - 1);
  EXPECT_EQ(root.notices->At(before - 2).rfind("revoked ", 0), 0u) << root.notices->At(before - 2);
}

// On the hub's service only: the in-memory one hands a new session no group
// keys.
class HubSharesTest : public SharesTest {};

TEST_P(HubSharesTest, AMemberGrantsItselfNothingItHoldsThroughAGroupAndLosesTheSharesOnLeaving) {
  UserSide root = StartRoot(1, Entries());
  CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
               Auth::V6::NewUserRequest{User("uma"), SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
  CreateGroup(root, "staff");
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddUserToGroup, User("uma"), Group("staff"));
  const Permissions readWrite{Permission::Read, Permission::Write};
  Grant(root, Group("staff"), "/a/video", readWrite);
  Grant(root, User("uma"), "/projects", Permission::Read);
  UserSide uma = StartUser(2, "uma", kPassword, root.side.client->actor, Entries());
  LogIn(uma);
  const auto roots = [&] {
    std::vector<FileId> ids;
    for (const ShareAccess& share : CallExternal(0, uma.Session(), &Auth::UserSession::ListShares)) {
      ids.push_back(share.rootId);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_EQ(roots(), (std::vector<FileId>{kProjects, kVideoA}));

  // What the group gives may not become the member's own; what the user's
  // own entry gives it may be granted again.
  EXPECT_EQ(ThrownBy<UserException>([&] { Grant(uma, User("uma"), "/a/video", readWrite); }).message,
            "The user doesn't have access to this operation!");
  EXPECT_EQ(ThrownBy<UserException>([&] { Grant(uma, User("uma"), "/a/video", Permission::Read); }).message,
            "The user doesn't have access to this operation!");
  EXPECT_NO_THROW(Grant(uma, User("uma"), "/projects", Permission::Read));
  EXPECT_TRUE(Info(root, "/a/video").principals.size() == 1u) << "only the group";

  // Out of the group, the member keeps only its own share.
  CallExternal(0, root.Session(), &ClientPrincipalManager::RemoveFromGroup, User("uma"), Group("staff"));
  LogInAgain(uma);
  EXPECT_EQ(roots(), std::vector<FileId>{kProjects});
}

TEST_P(SharesTest, ASharesPrincipalsComeInOrderOfProviderAndNameAndAdministratorsOnTheRootShare) {
  UserSide root = StartRoot(1, Entries());
  for (const char* name : {"zeta", "Alpha", "beta"}) {
    CreateGroup(root, name);
    Grant(root, Group(name), "/projects", Permission::Read);
  }
  std::vector<std::string> names;
  for (const Auth::SharePrincipalAccess& held : Info(root, "/projects").principals) {
    names.push_back(held.principalName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

  CallExternal(0, root.Session(), &ClientPrincipalManager::CreateUser,
               Auth::V6::NewUserRequest{User("ann"), SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("ann"), std::string("$admin"));
  const auto listed = CallExternal(0, root.Session(), &Auth::ShareManager::ListShareInfo, false);
  const auto rootShare =
      std::find_if(listed.begin(), listed.end(), [](const Auth::ShareInfo& share) { return share.path == "/"; });
  ASSERT_NE(rootShare, listed.end()) << "the administrators' share";
  ASSERT_EQ(rootShare->principals.size(), 1u) << "ann, not root";
  EXPECT_EQ(rootShare->principals[0].principalName, "ann");
  EXPECT_EQ(rootShare->principals[0].permissions, Permissions(Permission::Full));
  EXPECT_EQ(rootShare->principals[0].name, Expected("/"));

  // Raw, the root share is root's own entry and nobody is added.
  const auto raw = CallExternal(0, root.Session(), &Auth::ShareManager::ListShareInfo, true);
  const auto rawRoot =
      std::find_if(raw.begin(), raw.end(), [](const Auth::ShareInfo& share) { return share.path == "/"; });
  ASSERT_NE(rawRoot, raw.end());
  ASSERT_EQ(rawRoot->principals.size(), 1u);
  EXPECT_EQ(rawRoot->principals[0].principalName, "root");
}

INSTANTIATE_TEST_SUITE_P(HubAndMock, SharesTest,
                         testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true},
                                         Backend{KelsumVersion{5}, false}, Backend{KelsumVersion::V6, false}),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Hub, HubSharesTest,
                         testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
