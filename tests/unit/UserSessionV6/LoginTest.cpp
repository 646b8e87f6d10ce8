// Logins through the session actor: the root user on the client that created
// it, a user the root user created on a second client (moved to the newer
// login scheme there), refusals with the login's own texts that leave nobody
// logged in, logout, the administrator check against mismatched credentials,
// the logged-in user's questions and password change, the master key and
// principal crypto only for an administrator, and the single-sign-on set-up,
// which a user without the master key cannot make. No password in any line.
#include <algorithm>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "UserSessionV6TestSupport.h"

namespace SessionV6Test {
namespace {

using Auth::UserCredentials;
using Auth::V6::AuthInitializer;
using Auth::V6::ClientPrincipalManager;
using Auth::V6::CurrentUserManager;

constexpr char kRootPassword[] = "Quiet-Harbor-42";
constexpr char kAlicePassword[] = "Amber-Lantern-7";
constexpr char kWrongCredentials[] = "Hmm, that didn't work. Please check your username / password.";
constexpr char kNoAccess[] = "The user doesn't have access to this operation!";
constexpr char kLoggedOut[] = "There's no logged in user!";

UserCredentials Credentials(const std::string& name, const std::string& password, const std::string& provider = "") {
  UserCredentials credentials;
  credentials.name = name;
  credentials.provider = provider;
  credentials.password = Secure(password);
  return credentials;
}

class LoginTest : public SessionV6Fixture {
 protected:
  // The root user of the kelsum, created on the root's client.
  Side StartRootSide() {
    Side side = StartSide(1, "root");
    CallExternal(0, side.session, &AuthInitializer::CreateRootUser, Secure(kRootPassword));
    return side;
  }
  std::shared_ptr<::UserCryptoConfig> LogIn(const Side& side, const UserCredentials& credentials) {
    LoggingIn(credentials.name);
    return CallExternal(0, side.session, &Auth::UserSession::Login, credentials);
  }
  static void LogOut(const Side& side) { CallExternal(0, side.session, &Auth::UserSession::Logout); }
  static Auth::Principal Current(const Side& side) {
    return CallExternal(0, side.session, &Auth::SessionInfoProvider::GetCurrentPrincipal);
  }
  static bool IsAdmin(const Side& side) { return CallExternal(0, side.session, &Auth::UserSession::IsAdmin); }
  static std::string LoggedOutText(const Side& side) {
    return MessageOf<LoggedOutUserException>(
        [&] { CallExternal(0, side.session, &Auth::SessionInfoProvider::GetLoggedInUser); });
  }
  Auth::PrincipalId CreateAlice(const Side& rootSide) {
    Auth::V6::NewUserRequest request;
    request.key = {"alice", "", Auth::PrincipalType::User};
    request.password = Secure(kAlicePassword);
    return CallExternal(0, rootSide.session, &ClientPrincipalManager::CreateUser, request,
                        Auth::V6::PrincipalProfile{});
  }
  /// Whether the client's store holds the kelsum's single-sign-on key record.
  bool HasSsoKeyRecord(CacheClient& client) {
    bool found = false;
    On(client, [&] {
      const Tuple key = Auth::V6::PrincipalKeyValueHelper().MakeSsoKeyRecordKey();
      auto it = client.store->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
      it->MoveFirst();
      found = it->IsValid();
    });
    return found;
  }
};

TEST_P(LoginTest, TheRootUserLogsInAndOut) {
  const Side side = StartRootSide();
  LogCapture capture(side.name);
  EXPECT_FALSE(IsAdmin(side));

  const std::shared_ptr<::UserCryptoConfig> crypto = LogIn(side, Credentials("root", kRootPassword));
  ASSERT_NE(crypto, nullptr);
  const Auth::Principal root = Current(side);
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.provider, "");
  EXPECT_EQ(StoredPrincipals(side).at(0).second, root.id);
  EXPECT_EQ(CallExternal(0, side.session, &Auth::SessionInfoProvider::GetUserCryptoConfig), crypto);
  EXPECT_TRUE(IsAdmin(side));
  EXPECT_EQ(capture.Count("User 'root' logged in"), 1) << capture.Joined();

  // An administrator's shares are the root share.
  const ShareAccessList shares = CallExternal(0, side.session, &Auth::UserSession::ListShares);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, FileId::Root());
  EXPECT_TRUE(shares[0].access.permissions.IsFull());
  // Held through the root user's entry, whose rights the directories below
  // the share inherit.
  ASSERT_EQ(shares[0].principals.size(), 1u);
  EXPECT_TRUE(std::equal(root.id.begin(), root.id.end(), shares[0].principals[0].principalId.begin()));
  EXPECT_EQ(shares[0].principals[0].permissions, shares[0].access.permissions);

  EXPECT_EQ(MessageOf<InvalidStateException>([&] { LogIn(side, Credentials("root", kRootPassword)); }),
            "Already logged in: root");
  EXPECT_EQ(Current(side).id, root.id);

  LogOut(side);
  EXPECT_EQ(LoggedOutText(side), kLoggedOut);
  EXPECT_EQ(capture.Count("root logged out."), 1) << capture.Joined();
  // The flag keeps its last value until the next login.
  EXPECT_TRUE(IsAdmin(side));
  LogOut(side);
  EXPECT_EQ(capture.Count("logged out."), 1) << capture.Joined();

  LogIn(side, Credentials("root", kRootPassword));
  EXPECT_EQ(Current(side).id, root.id);
  for (const auto& [priority, line] : capture.Lines()) {
    EXPECT_EQ(line.find(kRootPassword), std::string::npos) << line;
  }
}

TEST_P(LoginTest, WrongCredentialsLeaveNobodyLoggedIn) {
  const Side side = StartRootSide();
  CreateAlice([&] {
    LogIn(side, Credentials("root", kRootPassword));
    return side;
  }());
  LogOut(side);
  LogCapture capture(side.name);
  const std::vector<UserCredentials> refused = {
      Credentials("root", "Quiet-Harbor-43"),
      Credentials("root", ""),
      Credentials("alice", kRootPassword),
      Credentials("nobody", kRootPassword),
  };
  for (const UserCredentials& credentials : refused) {
    SCOPED_TRACE(credentials.name);
    EXPECT_EQ(MessageOf<WrongCredentialsException>([&] { LogIn(side, credentials); }), kWrongCredentials);
    EXPECT_EQ(LoggedOutText(side), kLoggedOut);
  }
  EXPECT_EQ(capture.Count("logged in"), 0) << capture.Joined();
  LogIn(side, Credentials("root", kRootPassword));
  EXPECT_EQ(Current(side).name, "root");
}

TEST_P(LoginTest, TheAdministratorCheckWantsTheLoggedInUsersOwnCredentials) {
  const Side side = StartRootSide();
  EXPECT_EQ(MessageOf<WrongCredentialsException>([&] {
              CallExternal(0, side.session, &Auth::UserSession::CheckAdminPrivileges,
                           Credentials("root", kRootPassword));
            }),
            "Insufficient privileges!");
  LogIn(side, Credentials("root", kRootPassword));
  struct Case {
    UserCredentials credentials;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {Credentials("root", kRootPassword), true},           {Credentials("ROOT", kRootPassword), true},
      {Credentials("root", "Quiet-Harbor-43"), false},      {Credentials("alice", kRootPassword), false},
      {Credentials("root", kRootPassword, "orvik"), false}, {Credentials("root", kRootPassword, "sso"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.name + "/" + c.credentials.provider + "/" + Plain(c.credentials.password));
    const auto check = [&] {
      CallExternal(0, side.session, &Auth::UserSession::CheckAdminPrivileges, c.credentials);
    };
    if (c.accepted) {
      EXPECT_NO_THROW(check());
    } else {
      EXPECT_EQ(MessageOf<WrongCredentialsException>(check), kWrongCredentials);
    }
  }
}

TEST_P(LoginTest, ACreatedUserLogsInOnASecondClient) {
  const Side rootSide = StartRootSide();
  LogIn(rootSide, Credentials("root", kRootPassword));
  const Auth::PrincipalId aliceId = CreateAlice(rootSide);

  const Side side = StartSide(2, "alice");
  LogCapture capture(side.name);
  const std::shared_ptr<::UserCryptoConfig> crypto = LogIn(side, Credentials("alice", kAlicePassword));
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(Current(side).id, aliceId);
  EXPECT_FALSE(IsAdmin(side));
  EXPECT_TRUE(CallExternal(0, side.session, &Auth::UserSession::ListShares).empty());
  CallExternal(0, side.session, &CurrentUserManager::UpgradeToScramAuth, Credentials("alice", kAlicePassword));
  EXPECT_FALSE(CallExternal(0, side.session, &CurrentUserManager::IsPasswordChangeRequired));
  EXPECT_FALSE(
      CallExternal(0, side.session, &CurrentUserManager::GetCurrentUserInfo).passwordChangeRequired.value_or(false));

  // A regular user is no administrator and holds neither the master key nor
  // other principals' keys (the root share reaches the second client first).
  Sync(*rootSide.client);
  Sync(*side.client);
  EXPECT_EQ(MessageOf<WrongCredentialsException>([&] {
              CallExternal(0, side.session, &Auth::UserSession::CheckAdminPrivileges,
                           Credentials("alice", kAlicePassword));
            }),
            "Insufficient privileges!");
  EXPECT_EQ(MessageOf<UserException>(
                [&] { CallExternal(0, side.session, &Auth::ShareManager::GetShareInfo, std::string("/")); }),
            kNoAccess);
  // The administrator reads the root share with its own key.
  const Auth::ShareInfo rootShare =
      CallExternal(0, rootSide.session, &Auth::ShareManager::GetShareInfo, std::string("/"));
  ASSERT_EQ(rootShare.principals.size(), 1u);
  EXPECT_EQ(rootShare.principals[0].principalId, Current(rootSide).id);

  for (const auto& [priority, line] : capture.Lines()) {
    EXPECT_EQ(line.find(kAlicePassword), std::string::npos) << line;
  }
}

TEST_P(LoginTest, ChangingThePasswordFollowsTheRules) {
  const Side rootSide = StartRootSide();
  LogIn(rootSide, Credentials("root", kRootPassword));
  CreateAlice(rootSide);
  const Side side = StartSide(2, "alice");
  const auto change = [&](const std::string& oldPassword, const std::string& newPassword) {
    CallExternal(0, side.session, &CurrentUserManager::ChangePassword, Secure(oldPassword), Secure(newPassword));
  };
  EXPECT_EQ(MessageOf<LoggedOutUserException>([&] { change(kAlicePassword, "Copper-Kettle-9"); }), kLoggedOut);
  LogIn(side, Credentials("alice", kAlicePassword));

  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { change(kAlicePassword, "Alice-Kettle-9"); }),
            "The given password should not contain the username.");
  EXPECT_EQ(MessageOf<WrongCredentialsException>([&] { change("Amber-Lantern-8", "Copper-Kettle-9"); }),
            kWrongCredentials);
  change(kAlicePassword, "Copper-Kettle-9");
  LogOut(side);
  EXPECT_EQ(MessageOf<WrongCredentialsException>([&] { LogIn(side, Credentials("alice", kAlicePassword)); }),
            kWrongCredentials);
  LogIn(side, Credentials("alice", "Copper-Kettle-9"));
  EXPECT_EQ(Current(side).name, "alice");
}

TEST_P(LoginTest, OnlyAnAdministratorSetsUpSingleSignOn) {
  const Side rootSide = StartRootSide();
  const auto setUp = [](const Side& side) {
    CallExternal(0, side.session, &AuthInitializer::InitSsoIntegration, Secure(std::string(32, 'c')));
  };
  EXPECT_EQ(MessageOf<LoggedOutUserException>([&] { setUp(rootSide); }), kLoggedOut);
  LogIn(rootSide, Credentials("root", kRootPassword));
  CreateAlice(rootSide);

  // A regular user has no master key to keep the single-sign-on key under.
  const Side side = StartSide(2, "alice");
  LogIn(side, Credentials("alice", kAlicePassword));
  EXPECT_EQ(MessageOf<UserException>([&] { setUp(side); }), kNoAccess);
  EXPECT_FALSE(HasSsoKeyRecord(*side.client));

  setUp(rootSide);
  EXPECT_TRUE(HasSsoKeyRecord(*rootSide.client));
}

// The set-up stores a kelsum key entry under its secret: with it a
// single-sign-on user logs in on another client, with any other secret not.
// The hub for tests serves password users' sessions only, so the principal
// service is the in-memory one; the entries live on the hub either way.
using SingleSignOnLoginTest = LoginTest;

TEST_P(SingleSignOnLoginTest, ASingleSignOnUserLogsInWithTheSecretOfTheSetUp) {
  const std::string secret(32, 'k');
  const Side rootSide = StartRootSide();
  LogIn(rootSide, Credentials("root", kRootPassword));
  CallExternal(0, rootSide.session, &AuthInitializer::InitSsoIntegration, Secure(secret));
  Auth::V6::NewUserRequest request;
  request.key = {"sam", "sso", Auth::PrincipalType::User};
  const Auth::PrincipalId samId =
      CallExternal(0, rootSide.session, &ClientPrincipalManager::CreateUser, request, Auth::V6::PrincipalProfile{});
  // The role gives the user its own key pair too.
  CallExternal(0, rootSide.session, &ClientPrincipalManager::AddRole, request.key, std::string("$admin"));
  Sync(*rootSide.client);

  const std::string token = "the single-sign-on token of sam";
  const Side side = StartSide(2, "sam", nullptr, ServerSessionHolding(token));
  Sync(*side.client);
  LogCapture capture(side.name);
  EXPECT_EQ(
      MessageOf<InvalidKelsumKeyException>([&] { LogIn(side, Credentials("sam", std::string(32, 'x'), "sso")); }),
      "Invalid Kelsum key.");
  EXPECT_EQ(LoggedOutText(side), kLoggedOut);
  ASSERT_NE(LogIn(side, Credentials("sam", secret, "sso")), nullptr);
  EXPECT_EQ(Current(side).id, samId);
  EXPECT_EQ(Current(side).provider, "sso");
  EXPECT_TRUE(IsAdmin(side));
  // The user proves itself with the token its server session holds; the
  // secret of the set-up is no password of the user.
  EXPECT_NO_THROW(
      CallExternal(0, side.session, &Auth::UserSession::CheckAdminPrivileges, Credentials("sam", token, "sso")));
  for (const std::string& other : {secret, std::string("another token")}) {
    EXPECT_EQ(MessageOf<WrongCredentialsException>([&] {
                CallExternal(0, side.session, &Auth::UserSession::CheckAdminPrivileges,
                             Credentials("sam", other, "sso"));
              }),
              kWrongCredentials);
  }
  for (const auto& [priority, line] : capture.Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(HubAndMock, LoginTest,
                         ::testing::Values(Backend{KelsumVersion{5}, true}, Backend{KelsumVersion::V6, true},
                                           Backend{KelsumVersion{5}, false}, Backend{KelsumVersion::V6, false}),
                         BackendName);

INSTANTIATE_TEST_SUITE_P(Mock, SingleSignOnLoginTest,
                         ::testing::Values(Backend{KelsumVersion{5}, false}, Backend{KelsumVersion::V6, false}),
                         BackendName);

}  // namespace
}  // namespace SessionV6Test
