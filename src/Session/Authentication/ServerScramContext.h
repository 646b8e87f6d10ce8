// The server context of a SCRAM login.
#pragma once

#include <string>
#include <vector>

#include "Session/Authentication/ServerAuthContext.h"

class ServerScramContext : public ServerAuthContext {
 public:
  /// Every record must carry a SCRAM record.
  ServerScramContext(const AuthInitParams& init, std::vector<LoginRecord> records);

  /// Method "SCRAM", one entry per record with its salt and iterations.
  /// ScramException "Invalid SCRAM record." for a record without one.
  AuthChallengeParams GenerateAuthChallenges() const override;
  /// A proof count other than the record count is logged at error level and
  /// holds for no one.
  std::optional<VerifiedLogin> VerifyLogin(const AuthProofParams& proofs) const override;
  const std::string& GetNonce() const override { return nonce_; }

 private:
  std::string login_;
  std::string clientNonce_;
  std::string nonce_;
  std::vector<LoginRecord> records_;
};
