// The records that the web service's login, member, principal and
// service-account answers decode into, and their strict decoding: a missing
// or mistyped field fails the whole answer, so that no half-filled record
// ever reaches a login. Encrypted keys are only copied here;
// WebCryptoHelper opens them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Platform/SecureString.h"
#include "WebService/WebServiceFetcherBase.h"

namespace Auth {

/// The answer of the final step of a user login.
struct UserLoginData {
  SecureString accessToken;
  /// Base64 of the user key wrapped under the key derived from the password.
  std::string encryptedUserKey;
  /// Base64 of the salt of that derivation.
  std::string encryptedUserKeySalt;
  int32_t encryptedUserKeyIterations = 0;
};

/// The answer of a kelsum login and of a kelsum token refresh. Both receive
/// times are taken at the same moment, so expiry can be computed on either
/// clock.
struct KelsumTokensData {
  SecureString accessToken;
  uint64_t accessTokenTtlSeconds = 0;
  SecureString refreshToken;
  uint64_t refreshTokenTtlSeconds = 0;
  std::chrono::steady_clock::time_point receivedAt;
  std::chrono::system_clock::time_point receivedAtWallClock;
};

/// One group of the current principal: its id and its key chain, RSA
/// ciphertexts (blocked Base64) each opened by the private key the entry
/// before it yields, the first by the user's own key; the last yields the
/// group's key.
struct GroupCrypto {
  boost::uuids::uuid principalId{};
  std::vector<std::string> keyChain;
};

/// The answer of the current-principal look-up of a kelsum.
struct CurrentPrincipal {
  boost::uuids::uuid principalId{};
  std::vector<GroupCrypto> groupCryptos;
  bool isAdmin = false;
};

/// The answer of the service-account look-up.
struct ServiceAccountData {
  std::string id;
  std::string workspaceId;
  std::string memberId;
  std::string name;
  /// Base64 of the account key wrapped under the token's secret.
  std::string encryptedAccountKey;
};

/// The answer of the member look-up, and the member part of a workspace login.
struct WorkspaceMemberData {
  boost::uuids::uuid memberId{};
  /// Absent when the answer names no user.
  std::optional<std::string> email;
  /// As sent.
  std::string joinedOn;
  std::string workspaceId;
  /// Base64 of the member's private key under the user key (AES-256-GCM).
  std::string encryptedPrivateKeyByUserKey;
  /// The invitation's private key under the member key (blocked RSA).
  std::string encryptedInvitationPrivateKeyByMemberKey;
  /// The workspace common key under the invitation key (one RSA block).
  std::string encryptedWorkspaceCommonKeyByInvitationKey;
};

/// The answer of a workspace login.
struct WorkspaceLoginData {
  SecureString accessToken;
  std::string workspaceId;
  std::string encryptedPrivateKeyByUserKey;
  std::string encryptedInvitationPrivateKeyByMemberKey;
  std::string encryptedWorkspaceCommonKeyByInvitationKey;
};

/// Static decoders of parsed answers; no state, any thread. Each fails as a
/// whole: the login, service-account, member and workspace-login decoders
/// with UnauthorizedException and their one fixed text whatever went wrong
/// (the null object included), the token decoder with
/// WrongCredentialsException naming the missing key or the conversion that
/// failed; the current-principal decoder lets the JSON library's errors and
/// the id's failure through unchanged.
class WebServiceResponseHelper {
 public:
  static UserLoginData ParseGlobalLoginResponse(const JsonObjectPtr& response);
  /// A null object raises the JSON library's null-pointer error.
  static KelsumTokensData ParseKelsumTokenResponse(const JsonObjectPtr& response);
  static CurrentPrincipal ParseCurrentPrincipalResponse(const JsonObjectPtr& response);
  static ServiceAccountData ParseServiceAccountResponse(const JsonObjectPtr& response);
  static WorkspaceMemberData ParseWorkspaceMemberInfoResponse(const JsonObjectPtr& response);
  static WorkspaceLoginData ParseWorkspaceLoginResponse(const JsonObjectPtr& response);
};

/// Whether the whole token is three non-empty parts joined by two colons (no
/// further colon), compared byte for byte. Never fails.
bool IsServiceAccountToken(const SecureString& token);
/// A login without an e-mail whose password is a service-account token.
bool IsServiceAccountLogin(const std::string& email, const SecureString& password);

/// A UUID in its canonical text only: 32 hexadecimal digits of either case
/// in groups of 8, 4, 4, 4 and 12 joined by hyphens, nothing before or after.
/// InvalidArgumentException "Invalid UUID." for anything else.
boost::uuids::uuid ParseCanonicalUuid(const std::string& text);

}  // namespace Auth
