// One user login to the web service, in two requests: the first carries the
// e-mail address and a fresh client nonce, the service answers with the full
// nonce, the salt and the iteration count of the user's record, and the
// final request carries the full nonce and the proof that the client knows
// the password. Key derivation, iteration range and proof formula are the
// hub login's (ScramHelper); what is signed differs: the lower-cased e-mail,
// the full nonce, the salt, the count and the full nonce again, all as text,
// nonces and salt as the service's multi-line Base64.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/SecureString.h"
#include "WebService/WebServiceFetcherBase.h"

namespace Auth {

/// One per login attempt; nothing in it changes after construction, so the
/// final body may be made again from the same answer with the same result.
/// The password never leaves it. No locks: used by the one request sequence
/// that made it.
class ScramContext {
 public:
  /// The decoded answer to the first request.
  struct ServerFirstResponse {
    std::string fullNonce;
    int32_t iterations = 0;
    std::string salt;
  };

  static constexpr int32_t kClientNonceSize = 24;

  /// Draws the 24-byte client nonce.
  ScramContext(std::string email, SecureString password);

  /// {"clientNonce": Base64 of the nonce on one line, "email": as given},
  /// compact JSON.
  std::string GenerateClientFirst() const;

  /// "fullNonce" and "salt" (Base64, read up to the first group that is not
  /// Base64) and "iterations". UnauthorizedException "Invalid server first
  /// response." when the answer is null, lacks a key or a value does not
  /// convert.
  static ServerFirstResponse ParseServerFirstResponse(const JsonObjectPtr& response);

  /// {"fullNonce": Base64 on one line, "proof": Base64 of the 64-byte proof
  /// on one line}. ScramException "Unacceptable nonce." when the full nonce
  /// does not begin with the client nonce, "Unacceptable iterations." for a
  /// count outside 15000..2100000, both before any derivation.
  SecureString GenerateClientFinal(const JsonObjectPtr& response) const;

 private:
  SecureString CalculateClientProof(const ServerFirstResponse& answer) const;
  SecureString CalculateClientSignature(const SecureString& storedKey, const ServerFirstResponse& answer) const;

  std::string email_;
  SecureString password_;
  std::string clientNonce_;
};

}  // namespace Auth
