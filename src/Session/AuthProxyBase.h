// The hub's authentication service as the client calls it, and its records.
#pragma once

#include <memory>

#include "Platform/SecureString.h"
#include "Session/Authentication/AuthParams.h"

/// The hub tokens an accepted proof grants, as received, and the hub's
/// SCRAM signature that proves it holds the user's record (empty for RAVI).
struct AuthCompletedParams {
  SecureString hubToken;
  SecureString refreshToken;
  SecureString serverSignature;
};

struct RenewTokensParams {
  SecureString refreshToken;
};

/// A renewed pair, as received.
struct TokensParams {
  SecureString hubToken;
  SecureString refreshToken;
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
