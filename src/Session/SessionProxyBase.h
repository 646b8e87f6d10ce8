// The hub's session service as the client calls it.
#pragma once

#include <string>

#include "Platform/SecureString.h"
#include "Session/Interfaces/SessionInterfaces.h"

/// The remote session service, an actor interface: each login is one
/// request and answers the hub session token (empty when the answer holds
/// none).
class SessionProxyBase {
 public:
  virtual ~SessionProxyBase() = default;
  /// Logs in with a kelsum token.
  virtual std::string Login(const SecureString& kelsumToken) = 0;
  /// Logs in with an identity token and an access token.
  virtual std::string LegacyLogin(const UserTokens& tokens) = 0;
};
