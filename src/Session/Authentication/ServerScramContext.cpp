/*
 * Offers salt and iteration count of each candidate record, then looks for the record whose stored
 * key fits the proof at the same position. Both steps use the nonce drawn in the constructor and
 * the same record order. When a proof holds, the answer is signed with that record's server key,
 * so that the client can check the server in turn.
 */
#include "Session/Authentication/ServerScramContext.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

ServerScramContext::ServerScramContext(const AuthInitParams& init, std::vector<LoginRecord> records)
    : login_(init.login),
      clientNonce_(init.clientNonce),
      nonce_(init.clientNonce + ScramHelper::RandomBytes(kServerNonceSize)),
      records_(std::move(records)) {}

AuthChallengeParams ServerScramContext::GenerateAuthChallenges() const {
  AuthChallengeParams challenge;
  challenge.method = "SCRAM";
  challenge.nonce = nonce_;
  for (const LoginRecord& record : records_) {
    if (!record.scram) {
      ORVIK_THROW(ScramException("Invalid SCRAM record."));
    }
    // Entry i of the challenge belongs to record i; VerifyLogin relies on this when it pairs
    // proofs, entries and records.
    challenge.scram.push_back(
        AuthChallengeParams::Scram{record.scram->salt, static_cast<uint32_t>(record.scram->iterations)});
  }
  return challenge;
}

std::optional<VerifiedLogin> ServerScramContext::VerifyLogin(const AuthProofParams& proofs) const {
  // Building the challenge again supplies the salt and count for the AuthMessage and throws for a
  // record without SCRAM data, so the dereference in the loop below always finds a value.
  const AuthChallengeParams challenge = GenerateAuthChallenges();
  if (proofs.scramProofs.size() != records_.size()) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Proofs count does not match the login records size!");
    return std::nullopt;
  }
  const AuthInitParams init{login_, clientNonce_};
  for (size_t i = 0; i < records_.size(); ++i) {
    const ScramRecord& record = *records_[i].scram;
    const SecureString signature =
        ScramHelper::CalculateClientSignature(record.storedKey, init, challenge.scram[i], nonce_);
    // The proof is signature XOR client key, so XOR with the recomputed signature leaves the
    // client key. A wrong password leaves other bytes, whose hash differs from the stored key.
    const SecureString clientKey = ScramHelper::Xor(signature, proofs.scramProofs[i]);
    if (ScramHelper::Equal(ScramHelper::Digest(clientKey), record.storedKey)) {
      VerifiedLogin verified{records_[i].principal, SecureString()};
      // Without a server key there is nothing to sign with: the login still holds, but its
      // signature stays empty.
      if (!record.serverKey.empty()) {
        verified.serverSignature =
            ScramHelper::CalculateServerSignature(record.serverKey, init, challenge.scram[i], nonce_);
      }
      return verified;
    }
  }
  return std::nullopt;
}
