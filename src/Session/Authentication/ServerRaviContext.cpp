/*
 * Sends each candidate its protected private key and accepts the first whose public key verifies a
 * signature over the nonce. Proofs carry no identifier: they are matched to records by position,
 * so the order of records_ must stay the same from challenge to check. The nonce is drawn once in
 * the constructor, which ties both steps to one attempt.
 */
#include "Session/Authentication/ServerRaviContext.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Crypto/RSACryptoHelper.h"

ServerRaviContext::ServerRaviContext(const AuthInitParams& init, bool raviAlways, std::vector<LoginRecord> records)
    : login_(init.login),
      clientNonce_(init.clientNonce),
      records_(std::move(records)),
      nonce_(init.clientNonce + ScramHelper::RandomBytes(kServerNonceSize)),
      raviAlways_(raviAlways) {}

AuthChallengeParams ServerRaviContext::GenerateAuthChallenges() const {
  AuthChallengeParams challenge;
  challenge.method = raviAlways_ ? "RAVI_ALWAYS" : "RAVI_UPGRADE";
  challenge.nonce = nonce_;
  for (const LoginRecord& record : records_) {
    challenge.ravi.push_back({record.principal.keys.protectedPrivateKey});
  }
  return challenge;
}

std::optional<VerifiedLogin> ServerRaviContext::VerifyLogin(const AuthProofParams& proofs) const {
  // Equal counts also keep the index into raviProofs within range in the loop below.
  if (proofs.raviProofs.size() != records_.size()) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Mismatch between RAVI proofs and login records size");
    return std::nullopt;
  }
  for (size_t i = 0; i < records_.size(); ++i) {
    const SecureString& proof = proofs.raviProofs[i];
    // A client sends an empty proof for a key its password did not unlock; with several candidates
    // under one login name that is normal, so it is passed over without a log entry.
    if (proof.empty()) {
      continue;
    }
    const LoginPrincipal& principal = records_[i].principal;
    const std::unique_ptr<RSACryptoHelper> helper =
        CreateRSACryptoHelperFromPublicKey(principal.keys.publicKey, KelsumVersion::Default);
    try {
      // The signature is checked over the context's own nonce_, so one made for another login's
      // nonce does not match.
      if (helper->Verify(nonce_, std::string(proof.data(), proof.size()))) {
        return VerifiedLogin{principal, SecureString()};
      }
    } catch (...) {
      // A check that throws counts as a failed proof for this record alone, so that a later
      // candidate can still log in.
      ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                      "Verification for user: " << boost::uuids::to_string(principal.id)
                                                << " with RAVI proof failed: "
                                                << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    }
  }
  return std::nullopt;
}
