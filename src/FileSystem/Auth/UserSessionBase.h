// The user session as its callers reach it: the credentials a login or an
// administrator check presents, the signed-in principal, and the session's
// two actor interfaces (logging in and out, the user's shares, the
// administrator checks; who is signed in). The session actor serves both;
// callers send them as messages.
#pragma once

#include <memory>

#include "FileSystem/Auth/Interface/KelsumLoginControl.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "Platform/SecureString.h"

class UserCryptoConfig;

namespace Auth {

/// What a login or an administrator check presents: the principal's key,
/// then the secrets. Default-constructed: all empty, type user.
struct UserCredentials : PrincipalKey {
  SecureString password;
  SecureString workspaceAccessToken;
  /// A link's web-service credentials: the kelsum client logs in to the hub
  /// with them when their token is set.
  CryptoCredentials crypto;
  /// The single sign-on pair, for a login whose provider is "sso".
  SecureString ssoIdToken;
  SecureString ssoAccessToken;
};

/// The signed-in principal: its key and its id.
struct Principal : PrincipalKey {
  PrincipalId id{};
};

/// Who is logged in, with the user's crypto configuration; shared by every
/// caller that asks.
struct LoggedInUser : Principal {
  std::shared_ptr<::UserCryptoConfig> crypto;
};

class UserSession {
 public:
  virtual ~UserSession() = default;
  virtual std::shared_ptr<::UserCryptoConfig> Login(const UserCredentials& credentials) = 0;
  /// Harmless when nobody is logged in.
  virtual void Logout() = 0;
  /// The shares the current principals' keys open.
  virtual ShareAccessList ListShares() const = 0;
  /// Returns when the credentials prove administrator rights in the kelsum,
  /// throws otherwise.
  virtual void CheckAdminPrivileges(const UserCredentials& credentials) const = 0;
  virtual bool IsAdmin() const = 0;
};

class SessionInfoProvider {
 public:
  virtual ~SessionInfoProvider() = default;
  virtual std::shared_ptr<LoggedInUser> GetLoggedInUser() const = 0;
  virtual std::shared_ptr<::UserCryptoConfig> GetUserCryptoConfig() const = 0;
  /// A copy of the signed-in principal.
  virtual Principal GetCurrentPrincipal() const = 0;
};

}  // namespace Auth
