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
    /// A password-protected PEM private key. The hub of this system leaves it
    /// empty: the client signs with the key it holds itself.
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

/// The bytes a RAVI proof signs: a fixed label and the login, the client
/// nonce and the hub's nonce, each preceded by its length (four bytes, most
/// significant first). The label keeps a hub from having the user's key sign
/// anything but a login proof, the lengths keep two different logins from
/// ever giving the same bytes.
std::string RaviProofMessage(const std::string& login, const std::string& clientNonce, const std::string& nonce);
