// One password login of a user to the hub while it runs: the client's half of
// the exchange, which answers each entry of the hub's challenge with a proof
// and then checks that the hub itself knew the user's record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/SecureString.h"
#include "Session/Authentication/AuthParams.h"

/// Owned by the one login that made it and used from one actor at a time;
/// no locks. The password never leaves it.
class ClientAuthContext {
 public:
  static constexpr int32_t kClientNonceSize = 16;

  /// Draws the client nonce (CryptoException "RAND_bytes failed: " when the
  /// random generator fails).
  ClientAuthContext(std::string login, SecureString password);
  ClientAuthContext(const ClientAuthContext&) = delete;
  ClientAuthContext& operator=(const ClientAuthContext&) = delete;

  static std::unique_ptr<ClientAuthContext> Create(std::string login, SecureString password);

  AuthInitParams GetAuthInitParams() const;

  /// Keeps a copy of the challenge. One whose nonce does not begin with the
  /// client nonce raises ScramException "Unacceptable nonce." and leaves the
  /// context as it was.
  void SetAuthChallenge(const AuthChallengeParams& challenge);

  /// One RAVI proof per `ravi` entry, then one SCRAM proof per `scram`
  /// entry, in their order, for the kept challenge; also notes what the
  /// hub's signature must be for each SCRAM entry. SCRAM failures (such as
  /// "Unacceptable iterations.") pass on and no proof is returned.
  /// InvalidStateException without a kept challenge.
  AuthProofParams GenerateAuthProofs();

  /// ClientSignature XOR ClientKey for one entry of the kept challenge.
  SecureString GenerateScramProof(const AuthChallengeParams::Scram& scram) const;
  /// The Base64 RSA-PSS signature of the kept challenge's nonce with the
  /// entry's key, unlocked with the password; empty when the key does not
  /// unlock (logged at debug level only). Every peer of the hub login checks
  /// this form. The hub's nonce is fresh for each login, so a proof answers
  /// one login only.
  SecureString GenerateRaviProof(const AuthChallengeParams::Ravi& ravi) const;

  /// Whether the hub's signature of a completed SCRAM login matches one of
  /// the entries GenerateAuthProofs answered. An empty or wrong signature
  /// raises ScramException "Unacceptable server signature.": a hub that
  /// cannot sign does not hold the user's record.
  void VerifyServerSignature(const SecureString& serverSignature) const;

 private:
  std::string login_;
  SecureString password_;
  std::string clientNonce_;
  std::unique_ptr<AuthChallengeParams> challenge_;
  std::vector<SecureString> expectedServerSignatures_;
};
