// What the configuration entry point uses of access management: the
// credentials a caller hands over, the record of an authorised change, and
// the authorizer that checks the one and reports the other. Access
// management (a later area) implements the authorizer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Common/Tuple/Tuple.h"
#include "Platform/SecureString.h"

/// An administrator password.
struct PasswordAuthorization {
  SecureString password;
};

/// A workspace access token.
struct WorkspaceTokenAuthorization {
  SecureString workspaceAccessToken;
};

/// The credentials of one call; the secrets are wiped when freed.
using AuthorizationParams = std::variant<PasswordAuthorization, WorkspaceTokenAuthorization>;

/// The password of a password proof; any other proof throws
/// ObjectParseException "Could not get AuthorizationParams as
/// PasswordAuthorization".
SecureString GetPassword(const AuthorizationParams& params);
/// The token of a token proof; any other proof throws ObjectParseException
/// "Could not get AuthorizationParams as WorkspaceTokenAuthorization".
SecureString GetWorkspaceAccessToken(const AuthorizationParams& params);

/// Produces the caller's credentials when, and only when, a change needs
/// them.
using AuthorizationProvider = std::function<AuthorizationParams()>;

/// An authorised change, reported after it succeeded: "SetConfig" or
/// "DeleteConfig" with one text per setting or name.
struct EntryPointOperation {
  std::string name;
  Tuple details;
};

/// The stored record of an operation: the user's name, the current time in
/// UTC as "%Y-%m-%dT%H:%M:%SZ", then the elements of `details`.
Tuple MakeOperationRecord(const std::string& userName, const Tuple& details);

namespace Auth {

/// Checks credentials and reports authorised operations. May be used from
/// several threads at once.
class EntryPointAuthorizer {
 public:
  virtual ~EntryPointAuthorizer();
  /// Returns normally when the credentials are accepted, else throws.
  virtual void Authorize(const AuthorizationParams& params) const = 0;
  /// Reports the operation to telemetry; nothing for an absent one.
  virtual void ReportOperation(const std::optional<EntryPointOperation>& operation) const = 0;

  /// What an entry point calls once its operation has taken effect: a
  /// record that cannot be stored is logged at warning level and does not
  /// fail the call, whose caller would otherwise try again an operation that
  /// is done already.
  void ReportCompletedOperation(const std::optional<EntryPointOperation>& operation) const;
};

}  // namespace Auth
