// Who may change what in a kelsum of format 6, through the user sessions
// the clients run: every changing operation of the administration, the
// logged-in user's own changes and the shares, called by the root user, by
// another administrator, by a regular user on others and by a regular user
// on itself. A refusal names its reason and leaves every principal record,
// membership and access entry as it was; an allowed call changes them. One
// table, run over the hub's principal service and over the in-memory mock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "FileSystem/Auth/V6/UserSession/ShareManager.h"
#include "LogCapture.h"
#include "SessionTestKelsum.h"

namespace SessionV6Test {
namespace {
using Auth::V6::ClientPrincipalManager;
using Auth::V6::CurrentUserManager;

constexpr char kNoAccess[] = "The user doesn't have access to this operation!";
constexpr char kRootRefused[] = "It is not allowed to modify the root user.";
constexpr char kPassword[] = "Us3r-Passw0rd!";

PrincipalKey User(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::User}; }
PrincipalKey Group(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::Group}; }
Auth::V6::PrincipalProfile Profile(const std::string& text) {
  Auth::V6::PrincipalProfile profile;
  profile.text = text;
  return profile;
}

enum Caller { kRootCaller, kAdminCaller, kUserCaller, kSelfCaller };

struct Row {
  std::string what;
  Caller caller;
  std::function<void(const ActorRef& session)> action;
  /// The refusal's text; empty when the call is allowed.
  std::string refusal;
};

class AdministrationRightsTest : public SessionKelsum {
 protected:
  void CreateUser(const UserSide& by, const std::string& name) {
    CallExternal(0, by.Session(), &ClientPrincipalManager::CreateUser,
                 Auth::V6::NewUserRequest{User(name), SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
  }
  void CreateGroup(const UserSide& by, const std::string& name) {
    CallExternal(0, by.Session(), &ClientPrincipalManager::CreateGroup, Group(name), Auth::V6::PrincipalProfile{});
  }
  void AddMember(const UserSide& by, const std::string& user, const std::string& group) {
    CallExternal(0, by.Session(), &ClientPrincipalManager::AddUserToGroup, User(user), Group(group));
  }
};

TEST_P(AdministrationRightsTest, EveryChangeIsRefusedToWhoMayNotMakeItAndNothingChanges) {
  UserSide root = StartRoot(1);
  ASSERT_TRUE(CallExternal(0, root.Session(), &Auth::UserSession::IsAdmin)) << "root holds the master key";
  // Every session keeps its access entries in root's client store.
  CacheClient& client = *root.side.client;
  for (const char* name : {"ann", "bob", "carl", "dave", "erin", "fred", "gina", "hank"}) {
    CreateUser(root, name);
  }
  for (const char* name : {"staff", "crew", "team"}) {
    CreateGroup(root, name);
  }
  AddMember(root, "bob", "crew");
  AddMember(root, "carl", "staff");
  AddMember(root, "dave", "team");
  CallExternal(0, root.Session(), &ClientPrincipalManager::AddRole, User("ann"), std::string("$admin"));
  CallExternal(0, root.Session(), &Auth::ShareManager::GrantAccess, User("bob"), std::string("/projects"),
               Permissions(Permission::Read));

  UserSide ann = StartUser(2, "ann", kPassword, client.actor);
  UserSide bob = StartUser(3, "bob", kPassword, client.actor);
  LogIn(ann);
  LogIn(bob);
  ASSERT_TRUE(CallExternal(0, ann.Session(), &Auth::UserSession::IsAdmin));
  ASSERT_FALSE(CallExternal(0, bob.Session(), &Auth::UserSession::IsAdmin));

  const auto createUser = [](const PrincipalKey& key) {
    return [key](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::CreateUser,
                   Auth::V6::NewUserRequest{key, SecureString(kPassword)}, Auth::V6::PrincipalProfile{});
    };
  };
  const auto deleteUser = [](const PrincipalKey& key) {
    return [key](const ActorRef& session) { CallExternal(0, session, &ClientPrincipalManager::DeleteUser, key); };
  };
  const auto rename = [](const PrincipalKey& key, const std::string& name) {
    return [key, name](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::RenamePrincipal, key, name);
    };
  };
  const auto update = [](const PrincipalKey& key) {
    return [key](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::UpdatePrincipal, key, Profile("desk 4"));
    };
  };
  const auto resetPassword = [](const PrincipalKey& key) {
    return [key](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::ResetPassword, Credentials(key, "N3w-Passw0rd!"), true);
    };
  };
  const auto createGroup = [](const std::string& name) {
    return [name](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::CreateGroup, Group(name), Auth::V6::PrincipalProfile{});
    };
  };
  const auto deleteGroup = [](const std::string& name) {
    return [name](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::DeleteGroup, Group(name));
    };
  };
  const auto addMember = [](const std::string& user, const std::string& group) {
    return [user, group](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::AddUserToGroup, User(user), Group(group));
    };
  };
  const auto removeMember = [](const std::string& user, const std::string& group) {
    return [user, group](const ActorRef& session) {
      CallExternal(0, session, &ClientPrincipalManager::RemoveFromGroup, User(user), Group(group));
    };
  };
  const auto role = [](const PrincipalKey& key, const std::string& text, bool add) {
    return [key, text, add](const ActorRef& session) {
      CallExternal(0, session, add ? &ClientPrincipalManager::AddRole : &ClientPrincipalManager::RemoveRole, key,
                   text);
    };
  };
  const auto grant = [](const PrincipalKey& key, const std::string& path, Permissions permissions) {
    return [key, path, permissions](const ActorRef& session) {
      CallExternal(0, session, &Auth::ShareManager::GrantAccess, key, path, permissions);
    };
  };
  const auto revoke = [](const PrincipalKey& key, const std::string& path) {
    return [key, path](const ActorRef& session) {
      CallExternal(0, session, &Auth::ShareManager::RevokeAccess, key, path);
    };
  };
  const Permissions readWrite{Permission::Read, Permission::Write};

  // In order: a row may rely on what an allowed row before it changed.
  const std::vector<Row> rows = {
      {"root creates a user", kRootCaller, createUser(User("ivan")), ""},
      {"an administrator creates a user", kAdminCaller, createUser(User("jane")), ""},
      {"a user creates a user", kUserCaller, createUser(User("kate")), kNoAccess},
      {"a user creates a single-sign-on user", kUserCaller,
       createUser(PrincipalKey{"sam", "sso", PrincipalType::User}), kNoAccess},
      {"root deletes a user", kRootCaller, deleteUser(User("erin")), ""},
      {"an administrator deletes a user", kAdminCaller, deleteUser(User("fred")), ""},
      {"a user deletes a user", kUserCaller, deleteUser(User("gina")), kNoAccess},
      {"a user deletes itself", kSelfCaller, deleteUser(User("bob")), kNoAccess},
      {"an administrator deletes root", kAdminCaller, deleteUser(kRoot), kRootRefused},
      {"root renames a user", kRootCaller, rename(User("gina"), "gina2"), ""},
      {"a user renames a user", kUserCaller, rename(User("hank"), "hank2"), kNoAccess},
      {"a user renames itself as an administrator would", kSelfCaller, rename(User("bob"), "bobby"), kNoAccess},
      {"an administrator renames root", kAdminCaller, rename(kRoot, "toor"), kRootRefused},
      {"an administrator updates a user", kAdminCaller, update(User("hank")), ""},
      {"a user updates a user", kUserCaller, update(User("hank")), kNoAccess},
      {"an administrator resets a password", kAdminCaller, resetPassword(User("hank")), ""},
      {"a user resets a password", kUserCaller, resetPassword(User("hank")), kNoAccess},
      {"a user resets its own password", kSelfCaller, resetPassword(User("bob")), kNoAccess},
      {"an administrator resets root's password", kAdminCaller, resetPassword(kRoot), kRootRefused},
      {"root creates a group", kRootCaller, createGroup("ops"), ""},
      {"a user creates a group", kUserCaller, createGroup("gang"), kNoAccess},
      {"an administrator adds a member", kAdminCaller, addMember("hank", "staff"), ""},
      {"a user adds a member", kUserCaller, addMember("hank", "crew"), kNoAccess},
      {"a user adds itself to a group", kSelfCaller, addMember("bob", "staff"), kNoAccess},
      {"a user removes a member", kUserCaller, removeMember("dave", "team"), kNoAccess},
      {"a user leaves its group", kSelfCaller, removeMember("bob", "crew"), kNoAccess},
      {"an administrator removes a member", kAdminCaller, removeMember("carl", "staff"), ""},
      {"a user deletes a group", kUserCaller, deleteGroup("staff"), kNoAccess},
      {"an administrator deletes a group", kAdminCaller, deleteGroup("team"), ""},
      {"root promotes a user", kRootCaller, role(User("hank"), "$admin", true), ""},
      {"root names a role that does not exist", kRootCaller, role(User("dave"), "admin", true),
       "Role \"admin\" is invalid"},
      {"a user promotes a user", kUserCaller, role(User("dave"), "$admin", true), kNoAccess},
      {"a user promotes itself", kSelfCaller, role(User("bob"), "$admin", true), kNoAccess},
      {"an administrator demotes a user", kAdminCaller, role(User("hank"), "$admin", false), ""},
      {"a user demotes an administrator", kUserCaller, role(User("ann"), "$admin", false), kNoAccess},
      {"an administrator demotes root", kAdminCaller, role(kRoot, "$admin", false), kRootRefused},
      {"root shares a directory with a group", kRootCaller, grant(Group("staff"), "/projects", Permission::Read),
       ""},
      {"a reader grants itself write", kSelfCaller, grant(User("bob"), "/projects", readWrite), kNoAccess},
      {"a reader grants another user read", kUserCaller, grant(User("carl"), "/projects", Permission::Read),
       kNoAccess},
      {"a reader grants itself what it holds", kSelfCaller, grant(User("bob"), "/projects", Permission::Read), ""},
      {"an administrator shares a file", kAdminCaller, grant(User("hank"), "/projects/plan.txt", Permission::Read),
       "Can share only directories!"},
      {"an administrator grants write alone", kAdminCaller, grant(User("hank"), "/projects", Permission::Write),
       "Cannot have write-only permissions!"},
      {"an administrator shares with root", kAdminCaller, grant(kRoot, "/projects", Permission::Read), kRootRefused},
      {"an administrator revokes root's share", kAdminCaller, revoke(kRoot, "/"), kRootRefused},
      {"a user revokes its own share", kSelfCaller, revoke(User("bob"), "/projects"), kNoAccess},
      {"a user revokes another's share", kUserCaller, revoke(Group("staff"), "/projects"), kNoAccess},
      {"an administrator revokes a share", kAdminCaller, revoke(Group("staff"), "/projects"), ""},
      {"a user updates itself", kSelfCaller,
       [](const ActorRef& session) {
         CallExternal(0, session, &CurrentUserManager::UpdateCurrentUser, Profile("x"));
       },
       ""},
      {"root renames itself", kRootCaller,
       [](const ActorRef& session) {
         CallExternal(0, session, &CurrentUserManager::RenameCurrentUser, std::string("toor"));
       },
       kRootRefused},
      {"a user renames itself", kSelfCaller,
       [](const ActorRef& session) {
         CallExternal(0, session, &CurrentUserManager::RenameCurrentUser, std::string("bobby"));
       },
       ""},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const UserSide& caller = row.caller == kRootCaller ? root : row.caller == kAdminCaller ? ann : bob;
    // Every row reads the principals as they are now.
    LogInAgain(caller);
    const std::vector<std::string> before = Records(root, client);
    std::string refusal;
    try {
      row.action(caller.Session());
    } catch (const std::exception& error) {
      refusal = GetOriginalExceptionMessage(error);
    }
    EXPECT_EQ(refusal, row.refusal);
    if (row.refusal.empty()) {
      EXPECT_TRUE(Records(root, client) != before) << "an allowed change changes the records";
    } else {
      EXPECT_TRUE(Records(root, client) == before) << "a refusal changes nothing";
    }
  }

  // The allowed changes are the ones the listings show.
  std::vector<std::string> users;
  for (const Auth::V6::PrincipalInfo& info : CallExternal(0, root.Session(), &ClientPrincipalManager::ListUsers)) {
    users.push_back(info.record.name);
  }
  EXPECT_EQ(users,
            (std::vector<std::string>{"root", "ann", "bobby", "carl", "dave", "gina2", "hank", "ivan", "jane"}));
  std::vector<std::string> groups;
  for (const Auth::V6::PrincipalInfo& info : CallExternal(0, root.Session(), &ClientPrincipalManager::ListGroups)) {
    groups.push_back(info.record.name);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"crew", "ops", "staff"}));
  EXPECT_EQ(CallExternal(0, bob.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).name, "bobby");
  // Bob still reads what he was given, and no more.
  const ShareAccessList shares = CallExternal(0, bob.Session(), &Auth::UserSession::ListShares);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, kProjects);
  EXPECT_EQ(shares[0].access.permissions, Permissions(Permission::Read));
}

INSTANTIATE_TEST_SUITE_P(Backends, AdministrationRightsTest,
                         testing::Values(Backend{KelsumVersion::V6, true}, Backend{KelsumVersion::V6, false}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
