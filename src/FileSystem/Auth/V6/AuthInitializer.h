// What setting up a new kelsum asks of its user session: the first user,
// "root", with the kelsum's first keys, and the kelsum's single sign-on.
// Kelsum initialisation sends these as method calls to the session actor.
#pragma once

#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "Platform/SecureString.h"

namespace Auth::V6 {

class AuthInitializer {
 public:
  virtual ~AuthInitializer() = default;
  /// Creates the root user with the password, the kelsum's master and
  /// config keys, and the root user's access entry for the kelsum's root
  /// directory. The password rules' InvalidArgumentException before
  /// anything is made; a failure after that leaves nothing behind.
  virtual CreatedLogin CreateRootUser(const SecureString& password) = 0;
  /// Stores the kelsum's single-sign-on keys and secret; only for an
  /// administrator, who holds the master key.
  virtual void InitSsoIntegration(const SecureString& ssoSecret) = 0;
};

}  // namespace Auth::V6
