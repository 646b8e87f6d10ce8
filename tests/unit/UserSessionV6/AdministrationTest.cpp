// The administration of a kelsum's principals through the session, past the
// question of who may: the one notice line each change writes (and none for
// a refused change, none below the notice level, no secret in any), the root
// user recognised in any letter case but only with the empty provider, the
// one role there is, the password rules of a reset, the profile of a new
// user, and the logged-in user's own rename.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "Common/ExceptionWrapper.h"
#include "FileSystem/Auth/V6/UserSession/ClientPrincipalManager.h"
#include "FileSystem/Auth/V6/UserSession/CurrentUserManager.h"
#include "LogCapture.h"
#include "SessionTestKelsum.h"

namespace SessionV6Test {
namespace {

using Auth::V6::ClientPrincipalManager;
using Auth::V6::CurrentUserManager;

// The password each user of these tests gets through the CreateUser helper, and the one bob's
// client logs in with, so both sides must keep using the same constant. It must contain no user
// name a test creates, or the username rule would refuse the creation.
constexpr char kPassword[] = "Us3r-Passw0rd!";
constexpr char kResetPassword[] = "N3w-Passw0rd!";

// The provider is not empty, so a user built here is never the root user, even when the name is
// "root".
PrincipalKey User(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::User}; }
PrincipalKey Group(const std::string& name) { return PrincipalKey{name, "orvik", PrincipalType::Group}; }

// Runs the action and returns the text of the exception it ends with, taken out of the wrapping an
// actor call may add. An action that succeeds gives an empty string, so a case that expects a
// refusal fails on the comparison instead of passing unnoticed.
std::string Refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return GetOriginalExceptionMessage(error);
  }
  return "";
}

class AdministrationTest : public SessionKelsum {
 protected:
  // Leaving changeOnLogin out keeps the profile's field unset, which is not the same input as
  // false. The cases below cover both, and both expect the plain "created." line.
  void CreateUser(const UserSide& by, const PrincipalKey& key, std::optional<bool> changeOnLogin = std::nullopt) {
    Auth::V6::PrincipalProfile profile;
    profile.passwordChangeRequired = changeOnLogin;
    CallExternal(0, by.Session(), &ClientPrincipalManager::CreateUser,
                 Auth::V6::NewUserRequest{key, SecureString(kPassword)}, profile);
  }
};

// The cases are one story, not independent checks: each works on the principals the earlier ones
// left behind. Reordering or removing one can break those after it.
TEST_P(AdministrationTest, EachChangeWritesItsOneNoticeLineWithoutASecret) {
  UserSide root = StartRoot(1);
  // Only the client is started here. The user bob does not exist until the first case creates him,
  // so his login has to wait.
  UserSide bob = StartUser(2, "bob", kPassword, root.side.client->actor);
  const ActorRef session = root.Session();
  struct Case {
    std::string what;
    std::function<void()> change;
    // The side whose session makes the change. It selects the logger to capture, and its address
    // tells the loop when bob has to be logged in.
    const UserSide* by;
    std::string line;
  };
  // The expected lines are compared whole, so the presence or absence of a final full stop counts.
  // Dave is created, joins and leaves staff, is promoted and demoted, and becomes david; from then
  // on only User("david") finds him.
  const std::vector<Case> cases = {
      {"a user", [&] { CreateUser(root, User("bob")); }, &root, "User 'bob' created."},
      {"a user who changes the password first", [&] { CreateUser(root, User("carl"), true); }, &root,
       "User 'carl' created, password change on login required."},
      {"a user who need not", [&] { CreateUser(root, User("dave"), false); }, &root, "User 'dave' created."},
      {"a group",
       [&] {
         CallExternal(0, session, &ClientPrincipalManager::CreateGroup, Group("staff"),
                      Auth::V6::PrincipalProfile{});
       },
       &root, "Group 'staff' created."},
      {"a single-sign-on user",
       [&] {
         CreateUser(root, PrincipalKey{"sam", "sso", PrincipalType::User}, true);
       },
       &root, "SSO user 'sam' created"},
      {"a single-sign-on group",
       [&] {
         // The provider is written "SSO" here and "sso" in the next case, which must still find
         // this group: the provider's letter case makes no difference.
         CallExternal(0, session, &ClientPrincipalManager::CreateGroup,
                      PrincipalKey{"crew", "SSO", PrincipalType::Group}, Auth::V6::PrincipalProfile{});
       },
       &root, "SSO group 'crew' created."},
      {"a single-sign-on member",
       [&] {
         CallExternal(0, session, &ClientPrincipalManager::AddUserToGroup,
                      PrincipalKey{"sam", "sso", PrincipalType::User},
                      PrincipalKey{"crew", "sso", PrincipalType::Group});
       },
       &root, "Added sam [user] to crew [group]"},
      {"a member",
       [&] { CallExternal(0, session, &ClientPrincipalManager::AddUserToGroup, User("dave"), Group("staff")); },
       &root, "Added dave [user] to staff [group]"},
      {"a member removed",
       [&] { CallExternal(0, session, &ClientPrincipalManager::RemoveFromGroup, User("dave"), Group("staff")); },
       &root, "Removed dave [user] from staff [group]"},
      {"a promotion",
       [&] { CallExternal(0, session, &ClientPrincipalManager::AddRole, User("dave"), std::string("$admin")); },
       &root, "dave promoted to an administrator"},
      {"a demotion",
       [&] { CallExternal(0, session, &ClientPrincipalManager::RemoveRole, User("dave"), std::string("$admin")); },
       &root, "dave demoted to a regular user"},
      {"a rename",
       [&] {
         // The cases after this one address the user by the new name.
         CallExternal(0, session, &ClientPrincipalManager::RenamePrincipal, User("dave"), std::string("david"));
       },
       &root, "dave [user] renamed to david by administrator."},
      {"an update",
       [&] {
         Auth::V6::PrincipalProfile profile;
         profile.text = "desk 4";
         CallExternal(0, session, &ClientPrincipalManager::UpdatePrincipal, User("david"), profile);
       },
       &root, "david [user] updated by administrator."},
      {"a reset to change",
       [&] {
         CallExternal(0, session, &ClientPrincipalManager::ResetPassword, Credentials(User("david"), kResetPassword),
                      true);
       },
       &root, "david [user]'s password reset by administrator, change on login required."},
      {"a reset",
       [&] {
         CallExternal(0, session, &ClientPrincipalManager::ResetPassword, Credentials(User("david"), kResetPassword),
                      false);
       },
       &root, "david [user]'s password reset by administrator."},
      {"a deletion", [&] { CallExternal(0, session, &ClientPrincipalManager::DeleteUser, User("david")); }, &root,
       "User 'david' deleted."},
      {"a group deletion", [&] { CallExternal(0, session, &ClientPrincipalManager::DeleteGroup, Group("staff")); },
       &root, "Group 'staff' deleted."},
      {"the user's own update",
       [&] { CallExternal(0, bob.Session(), &CurrentUserManager::UpdateCurrentUser, Auth::V6::PrincipalProfile{}); },
       &bob, "Current user updated"},
      {"the user's own rename",
       [&] { CallExternal(0, bob.Session(), &CurrentUserManager::RenameCurrentUser, std::string("bobby")); }, &bob,
       "Currently logged in user bob [user] renamed to bobby"},
  };
  bool loggedIn = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bob's cases stand at the end of the list, long after his creation. He logs in once, since a
    // session that already has a user refuses another login.
    if (c.by == &bob && !loggedIn) {
      LogIn(bob);  // its own line is not the change's
      loggedIn = true;
    }
    // A fresh capture for each case, started after any login and before the change, so it holds
    // the lines of this change alone.
    LogCapture capture(c.by->side.name);
    c.change();
    // Lines of other priorities are allowed and left out of the count, but the search for
    // passwords further down covers them too.
    const std::vector<std::string> notices = [&] {
      std::vector<std::string> found;
      for (const auto& [priority, line] : capture.Lines()) {
        if (priority == Poco::Message::PRIO_NOTICE) {
          found.push_back(line);
        }
      }
      return found;
    }();
    // Comparing lists checks number and text together: no notice, a second notice or a different
    // wording all fail.
    EXPECT_EQ(notices, std::vector<std::string>{c.line}) << capture.Joined();
    for (const auto& [priority, line] : capture.Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kResetPassword), std::string::npos) << line;
    }
  }
  // The running session answers with the new name without a new login.
  EXPECT_EQ(CallExternal(0, bob.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).name, "bobby");

  // Below the notice level the changes are made and nothing is written.
  LogCapture quiet(root.side.name);
  // Poco numbers notice 5 and warning 4 and drops whatever lies above the logger's level, so the
  // notice line is not passed on while warnings still would be.
  Poco::Logger::get(root.side.name).setLevel(Poco::Message::PRIO_WARNING);
  CreateUser(root, User("erin"));
  // Poco keeps loggers by name for the whole process, so the lowered level would otherwise stay in
  // force after this check.
  Poco::Logger::get(root.side.name).setLevel(Poco::Message::PRIO_TRACE);
  EXPECT_EQ(quiet.Count("created"), 0) << quiet.Joined();
  // Erin can be looked up, so the missing line comes from the log level and not from a creation
  // that failed.
  EXPECT_NO_THROW(CallExternal(0, session, &ClientPrincipalManager::GetPrincipalInfo, User("erin")));
}

TEST_P(AdministrationTest, TheRootUserTheRoleAndThePasswordRulesAreCheckedBeforeAnythingChanges) {
  UserSide root = StartRoot(1);
  const ActorRef session = root.Session();
  CreateUser(root, User("carl"));
  // Taken after carl is created, because carl is the target of several cases. One snapshot serves
  // them all, as no case may change a record.
  const std::vector<std::string> before = Records(root, *root.side.client);
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string refusal;
  };
  // With the empty provider, "Root" counts as the root user and is protected. User("root") has the
  // provider "orvik", passes that check and fails only because no such user exists.
  const PrincipalKey upperRoot{"Root", "", PrincipalType::User};
  const std::vector<Case> cases = {
      {"root in other letters", [&] { CallExternal(0, session, &ClientPrincipalManager::DeleteUser, upperRoot); },
       "It is not allowed to modify the root user."},
      {"root in other letters renamed",
       [&] { CallExternal(0, session, &ClientPrincipalManager::RenamePrincipal, upperRoot, std::string("x")); },
       "It is not allowed to modify the root user."},
      {"a user named root of another provider is no root user",
       [&] { CallExternal(0, session, &ClientPrincipalManager::DeleteUser, User("root")); },
       "root [user] does not exist"},
      {"the role in capitals",
       [&] { CallExternal(0, session, &ClientPrincipalManager::AddRole, User("carl"), std::string("$ADMIN")); },
       "Role \"$ADMIN\" is invalid"},
      {"a role that does not exist",
       [&] { CallExternal(0, session, &ClientPrincipalManager::RemoveRole, User("carl"), std::string("admin")); },
       "Role \"admin\" is invalid"},
      {"a reset to a password with the name in it",
       [&] {
         CallExternal(0, session, &ClientPrincipalManager::ResetPassword,
                      Credentials(User("carl"), "carl-Passw0rd!"), false);
       },
       "The given password should not contain the username."},
      {"a new user whose password holds the name",
       [&] {
         // Called directly because the CreateUser helper has a fixed password. "dora-Passw0rd!"
         // contains "dora", so the request is refused and no dora may appear in the records.
         CallExternal(0, session, &ClientPrincipalManager::CreateUser,
                      Auth::V6::NewUserRequest{User("dora"), SecureString("dora-Passw0rd!")},
                      Auth::V6::PrincipalProfile{});
       },
       "The given password should not contain the username."},
      {"the own rename to a taken name",
       [&] { CallExternal(0, session, &CurrentUserManager::RenameCurrentUser, std::string("carl")); },
       "It is not allowed to modify the root user."},
  };
  // The last case runs in the root user's session, so the refusal is the one about the root user,
  // although the name carl is taken as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Refusal(c.change), c.refusal);
    // Checked after each case, so a stray write is reported under the case that made it.
    EXPECT_TRUE(Records(root, *root.side.client) == before) << "a refusal changes nothing";
  }
}

TEST_P(AdministrationTest, ANewUsersProfileAndTheOwnRenameThatIsRefused) {
  UserSide root = StartRoot(1);
  // Bob must change his password, yet the login below still succeeds; the session only reports the
  // requirement.
  CreateUser(root, User("bob"), true);
  CreateUser(root, User("carl"));
  UserSide bob = StartUser(2, "bob", kPassword, root.side.client->actor);
  LogIn(bob);
  EXPECT_TRUE(CallExternal(0, bob.Session(), &CurrentUserManager::IsPasswordChangeRequired));
  // "Carl" differs from the existing carl only in its first letter's case and is still refused.
  // Only the fact of a refusal is checked, not its wording.
  EXPECT_FALSE(Refusal([&] {
                 CallExternal(0, bob.Session(), &CurrentUserManager::RenameCurrentUser, std::string("Carl"));
               }).empty());
  EXPECT_EQ(CallExternal(0, bob.Session(), &Auth::SessionInfoProvider::GetCurrentPrincipal).name, "bob")
      << "a refused rename leaves the name";
}

// Each test runs twice on V6, first against the hub and then, with false, against the in-memory
// principal service, so the expected texts must hold for both.
INSTANTIATE_TEST_SUITE_P(HubAndMock, AdministrationTest,
                         testing::Values(Backend{KelsumVersion::V6, true}, Backend{KelsumVersion::V6, false}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
