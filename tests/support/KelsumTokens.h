// The kelsum access tokens of the web service for tests, in the one form in
// which that service issues them and the hub for tests checks them: a JSON
// Web Token signed with the service's RSA token key ("PS256": RSASSA-PSS
// over SHA-256, the signature the project's RSA primitive makes) whose
// claims name the issuing service ("iss"), the principal ("sub"), the kelsum
// ("kelsum") and its workspace ("workspace"), and the moments of issue
// ("iat") and expiry ("exp") in whole seconds since the Unix epoch. A test
// peer's vocabulary, never part of the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Time/TimeSource.h"
#include "Platform/SecureString.h"

class RSACipher;

namespace test_support {

inline constexpr char kKelsumTokenAlgorithm[] = "PS256";

struct KelsumTokenClaims {
  std::string issuer;       ///< "iss": the web service's base address
  std::string principalId;  ///< "sub"
  std::string kelsumId;     ///< "kelsum"
  std::string workspaceId;  ///< "workspace"
  int64_t issuedAt = 0;     ///< "iat", seconds since the Unix epoch
  int64_t expiresAt = 0;    ///< "exp", seconds since the Unix epoch

  bool operator==(const KelsumTokenClaims&) const = default;
};

/// The web service's token key for tests: one fixed RSA key pair, so that a
/// hub and a web service started apart (in other processes too) agree on it
/// without handing keys around. PEM texts.
const std::string& TestKelsumTokenPublicKey();
const SecureString& TestKelsumTokenPrivateKey();

/// Claims issued now on `time`'s system clock that expire `lifetime` later.
KelsumTokenClaims KelsumTokenClaimsAt(const TimeSource& time, std::chrono::seconds lifetime, std::string issuer,
                                      std::string principalId, std::string kelsumId, std::string workspaceId);

/// The compact token of `claims`, signed with `privateKeyPem`.
SecureString MintKelsumToken(const KelsumTokenClaims& claims,
                             const SecureString& privateKeyPem = TestKelsumTokenPrivateKey());

/// A token of any header and claims texts, signed as MintKelsumToken signs:
/// for tests of what the check makes of tokens the service never issues.
SecureString SignTokenParts(std::string_view headerJson, std::string_view claimsJson,
                            const SecureString& privateKeyPem = TestKelsumTokenPrivateKey());

/// Why a token was refused; None for an accepted one.
enum class KelsumTokenRefusal {
  None,
  NotAToken,    ///< no JSON Web Token, or a claim missing or mistyped
  Signature,    ///< another algorithm, or not signed with the service's key
  Expired,      ///< "exp" not after the checker's clock
  OtherKelsum,  ///< issued for another kelsum
};

const char* ToString(KelsumTokenRefusal refusal);

struct KelsumTokenVerdict {
  KelsumTokenRefusal refusal = KelsumTokenRefusal::NotAToken;
  /// Filled when accepted.
  KelsumTokenClaims claims;

  bool Accepted() const { return refusal == KelsumTokenRefusal::None; }
};

/// The hub's check of a kelsum token: the signature with the configured
/// public key of the web service, the expiry on the hub's clock and the
/// kelsum the token was issued for. Nothing of the token is trusted before
/// its signature holds. Immutable; any thread.
class KelsumTokenCheck {
 public:
  /// `time` null: the machine's clocks. Throws the crypto error of a
  /// public key that cannot be read.
  explicit KelsumTokenCheck(const std::string& publicKeyPem = TestKelsumTokenPublicKey(), TimeSourcePtr time = {});
  ~KelsumTokenCheck();

  KelsumTokenVerdict Check(std::string_view token, const std::string& kelsumId) const;

 private:
  std::unique_ptr<RSACipher> key_;
  TimeSourcePtr time_;
};

}  // namespace test_support
