// The reading of a kelsum link's access token at login: a workspace access
// token is a JSON Web Token whose claims name the workspace, the principal,
// the user, the e-mail and the issuing web service ("iss"); any other text is
// a service-account token, whose identity only the web service knows. The
// issuer decides where every later web-service call goes, bearer tokens
// included, so it is only as trustworthy as the token's signature: with the
// web service's token key configured the signature is checked before any
// claim is read, and without it the reader says the claims are unverified.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Platform/SecureString.h"

class Logger;
class RSACipher;

namespace Auth {

/// What a workspace access token says.
struct WorkspaceTokenClaims {
  std::string workspaceId;
  boost::uuids::uuid principalId{};
  /// Absent when the token names no user.
  std::optional<boost::uuids::uuid> userId;
  std::string email;
  /// The issuer as the URI library renders it.
  std::string webServiceUrl;
  /// Whether the signature was checked with the configured key.
  bool verified = false;
};

/// Immutable once built; any thread.
class WorkspaceTokenReader {
 public:
  /// The only signature algorithm the web service's tokens carry: RSASSA-PSS
  /// over SHA-256.
  static constexpr char kAlgorithm[] = "PS256";

  /// `tokenKeyPem`: the public key (PEM) the web service signs its
  /// workspace access tokens with; empty when the deployment configures
  /// none. A key that cannot be read raises the crypto library's error.
  explicit WorkspaceTokenReader(const std::string& tokenKeyPem = {});
  ~WorkspaceTokenReader();
  WorkspaceTokenReader(const WorkspaceTokenReader&) = delete;
  WorkspaceTokenReader& operator=(const WorkspaceTokenReader&) = delete;

  bool HasKey() const { return key_ != nullptr; }

  /// None when `token` is no JSON Web Token (a service-account token).
  /// Otherwise, with a key: another algorithm or a signature the key does
  /// not verify logs "Workspace token is not signed by the web service" at
  /// error level and raises WrongCredentialsException before any claim is
  /// read. Then the claims, each failure logged on `log` as the login
  /// describes it: "workspaceId" missing, "principalId" missing or no UUID,
  /// "iss" missing or no URI raise WrongCredentialsException; "userId"
  /// missing only warns, no UUID raises the UUID library's error; "email"
  /// missing raises the JSON library's conversion error. Other failures of
  /// the JWT library's reading pass through. No token text is logged.
  std::optional<WorkspaceTokenClaims> Read(const SecureString& token, const Logger& log) const;

 private:
  // Set in the constructor, then read-only; null without a key.
  std::unique_ptr<RSACipher> key_;
};

}  // namespace Auth
