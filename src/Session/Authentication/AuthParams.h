// The records of the hub's password login as the authentication proxy sends
// and receives them: the client's opening, the hub's challenge and the
// client's proofs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/SecureString.h"

/// What the client sends first.
struct AuthInitParams {
  std::string login;
  /// Raw random bytes, sent as they are.
  std::string clientNonce;
};

/// What the hub answers.
struct AuthChallengeParams {
  struct Scram {
    std::string salt;
    uint32_t iterations = 0;
  };
  struct Ravi {
    /// The candidate's PEM private key, protected by the user's password:
    /// the client unlocks it with the password and signs the nonce with it.
    std::string privateKey;
  };

  /// "DEFAULT", "SCRAM", "RAVI_ALWAYS" or "RAVI_UPGRADE".
  std::string method;
  /// Begins with the client nonce.
  std::string nonce;
  std::vector<Scram> scram;
  std::vector<Ravi> ravi;
};

/// What the client sends second: proof i answers entry i of its list.
struct AuthProofParams {
  std::string nonce;
  std::vector<SecureString> scramProofs;
  /// An empty proof where none could be made.
  std::vector<SecureString> raviProofs;
};
