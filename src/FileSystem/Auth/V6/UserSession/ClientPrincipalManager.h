// The administration of a kelsum's principals as a user session serves it to
// the rest of the client: users and groups, their memberships, the
// administrator role, profiles and passwords, and the lookups behind them.
// Callers send these as method calls to the session actor, which applies its
// own checks and fetches the master key where a change needs it.
#pragma once

#include <string>

#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "Platform/SecureString.h"

namespace Auth::V6 {

/// A user to be created: its key and its first password.
struct NewUserRequest {
  PrincipalKey key;
  SecureString password;
};

/// Every operation that needs the master key fails with UserException "The
/// user doesn't have access to this operation!" for a user who is no
/// administrator, before anything is changed. The principal manager's
/// exceptions pass to the caller unchanged.
class ClientPrincipalManager {
 public:
  virtual ~ClientPrincipalManager() = default;

  /// The new user's id; a password user's password meets the kelsum's
  /// password rules first.
  virtual PrincipalId CreateUser(const NewUserRequest& request, const PrincipalProfile& profile) = 0;
  virtual void DeleteUser(const PrincipalKey& key) = 0;
  virtual PrincipalInfoList ListUsers() const = 0;
  virtual void RenamePrincipal(const PrincipalKey& key, const std::string& newName) = 0;
  /// Changes only the parts of the profile that `profile` holds.
  virtual void UpdatePrincipal(const PrincipalKey& key, const PrincipalProfile& profile) = 0;
  virtual PrincipalProfile GetPrincipalProfile(const PrincipalKey& key) const = 0;
  virtual PrincipalInfo GetPrincipalInfoById(const PrincipalId& id) const = 0;
  virtual PrincipalInfo GetPrincipalInfo(const PrincipalKey& key) const = 0;
  /// The principal with its related principals (a user's groups, a group's
  /// members).
  virtual PrincipalInfo GetPrincipalDetails(const PrincipalKey& key) const = 0;
  /// Sets the user's password to the credentials' one, optionally to be
  /// changed at the next login.
  virtual void ResetPassword(const UserCredentials& credentials, bool changeOnLogin) = 0;
  virtual PrincipalId CreateGroup(const PrincipalKey& key, const PrincipalProfile& profile) = 0;
  virtual void DeleteGroup(const PrincipalKey& key) = 0;
  virtual PrincipalInfoList ListGroups() const = 0;
  virtual void AddUserToGroup(const PrincipalKey& user, const PrincipalKey& group) = 0;
  virtual void RemoveFromGroup(const PrincipalKey& user, const PrincipalKey& group) = 0;
  /// The only role is "$admin".
  virtual void AddRole(const PrincipalKey& key, const std::string& role) = 0;
  virtual void RemoveRole(const PrincipalKey& key, const std::string& role) = 0;
};

}  // namespace Auth::V6
