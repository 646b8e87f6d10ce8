// The server context of a RAVI login: the client proves that the user's
// password unlocks the principal's private key by signing the nonce with it.
#pragma once

#include <string>
#include <vector>

#include "Session/Authentication/ServerAuthContext.h"

class ServerRaviContext : public ServerAuthContext {
 public:
  ServerRaviContext(const AuthInitParams& init, bool raviAlways, std::vector<LoginRecord> records);

  /// Method "RAVI_ALWAYS" or "RAVI_UPGRADE", one entry per record carrying
  /// the record's protected private key: the client holds no key of its own
  /// before it logs in.
  AuthChallengeParams GenerateAuthChallenges() const override;
  /// Skips empty proofs; a proof that does not verify moves on to the next
  /// record, one whose check fails is logged at error level first. A record
  /// whose public key does not load raises that failure. A proof count other
  /// than the record count is logged at warning level and holds for no one.
  std::optional<VerifiedLogin> VerifyLogin(const AuthProofParams& proofs) const override;
  const std::string& GetNonce() const override { return nonce_; }

 private:
  std::string login_;
  std::string clientNonce_;
  std::vector<LoginRecord> records_;
  std::string nonce_;
  bool raviAlways_;
};
