// The hub's authentication service as the client calls it, and its records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/SecureString.h"

/// The first step of a password login.
struct AuthInitParams {
  std::string user_name;
  /// 16 random bytes.
  std::string client_nonce;
};

/// The hub's challenge, with its entries in the order received.
struct AuthChallengeParams {
  struct Scram {
    std::string salt;
    uint32_t iterations = 0;
  };
  struct Ravi {
    /// PEM text of a private key protected by the user's password.
    std::string protected_key;
  };
  /// "DEFAULT" when no proof step follows.
  std::string mechanism;
  /// Begins with the client nonce.
  std::string nonce;
  std::vector<Scram> scram;
  std::vector<Ravi> ravi;
};

/// The answer to a challenge: one proof per entry, in the entries' order.
struct AuthProofParams {
  std::string nonce;
  std::vector<SecureString> scram_proofs;
  std::vector<SecureString> ravi_proofs;
};

/// The hub tokens an accepted proof grants, as received.
struct AuthCompletedParams {
  SecureString hub_token;
  SecureString refresh_token;
};

struct RenewTokensParams {
  SecureString refresh_token;
};

/// A renewed pair, as received.
struct TokensParams {
  SecureString hub_token;
  SecureString refresh_token;
};

/// The remote authentication service, an actor interface. Each operation is
/// one request and one answer; the values pass through uninterpreted.
class AuthProxyBase {
 public:
  virtual ~AuthProxyBase() = default;
  virtual std::unique_ptr<AuthChallengeParams> AuthInit(const AuthInitParams& params) = 0;
  virtual std::unique_ptr<AuthCompletedParams> AuthProof(const AuthProofParams& params) = 0;
  virtual TokensParams RenewTokens(const RenewTokensParams& params) = 0;
};
