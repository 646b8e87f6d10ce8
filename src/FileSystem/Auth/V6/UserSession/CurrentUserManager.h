// What the logged-in user of a kelsum's session may do with its own
// principal: rename and describe itself, read its profile, change its
// password and move to the newer login scheme. Sent as method calls to the
// session actor; each fails with LoggedOutUserException "There's no logged
// in user!" while nobody is logged in.
#pragma once

#include <memory>
#include <string>

#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "Platform/SecureString.h"

struct MetaStoreRemoteUpdate;

namespace Auth::V6 {

class CurrentUserManager {
 public:
  virtual ~CurrentUserManager() = default;

  virtual void RenameCurrentUser(const std::string& newName) = 0;
  /// Changes only the parts of the profile that `profile` holds.
  virtual void UpdateCurrentUser(const PrincipalProfile& profile) = 0;
  virtual PrincipalProfile GetCurrentUserInfo() const = 0;
  /// Whether the user must change the password before further use.
  virtual bool IsPasswordChangeRequired() const = 0;
  /// The new password meets the kelsum's password rules and the old one
  /// opens the user's keys; then the keys are stored under the new one.
  virtual void ChangePassword(const SecureString& oldPassword, const SecureString& newPassword) = 0;
  /// Gives the password user a record of the newer login scheme.
  virtual void UpgradeToScramAuth(const UserCredentials& credentials) = 0;
};

/// The session actor's calls to itself.
class UserSessionInternal {
 public:
  virtual ~UserSessionInternal() = default;
  /// Brings the session up to date with one remote change of the principal
  /// records; dropped while nobody is logged in.
  virtual void HandleRemoteUpdate(const std::shared_ptr<MetaStoreRemoteUpdate>& update) = 0;
};

}  // namespace Auth::V6
