// The kelsum-token login as the server session reaches the identity service:
// the credentials of a kelsum link go in once, and the service keeps a
// current kelsum token from then on, which the session hands the hub. The
// identity service implements it as an actor; callers await its answers.
#pragma once

#include <optional>
#include <string>

#include "Platform/SecureString.h"

namespace Auth {

/// The credentials of a kelsum link, gathered by the link procedure and
/// handed on unchanged to the identity service. The secrets live in
/// SecureString: every copy is wiped when freed.
struct CryptoCredentials {
  SecureString privateKey;  ///< the user's RSA private key, PEM text
  SecureString kelsumKey;
  /// A workspace access token (a JSON Web Token) or a service-account token.
  SecureString token;
  std::string kelsumId;
  /// The web service's base address; required with a service-account token.
  std::optional<std::string> webServiceUrl;
};

namespace KelsumLoginTexts {
inline constexpr char kNoActiveSession[] = "No active session";
}  // namespace KelsumLoginTexts

class KelsumLoginControl {
 public:
  virtual ~KelsumLoginControl() = default;
  /// Logs in to the web service with `credentials`, keeps the identity they
  /// name and starts keeping a current kelsum token. Failures are thrown.
  virtual void LoginWithCredentials(const CryptoCredentials& credentials) = 0;
  /// The current kelsum token; InvalidSessionException "No active session"
  /// before a login succeeded.
  virtual SecureString GetActiveKelsumToken() = 0;
};

}  // namespace Auth
