#include "Session/Authentication/ClientAuthContext.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACryptoHelper.h"
#include "Session/Authentication/ScramHelper.h"

ClientAuthContext::ClientAuthContext(std::string login, SecureString password)
    : login_(std::move(login)),
      password_(std::move(password)),
      clientNonce_(ScramHelper::RandomBytes(kClientNonceSize)) {}

std::unique_ptr<ClientAuthContext> ClientAuthContext::Create(std::string login, SecureString password) {
  return std::make_unique<ClientAuthContext>(std::move(login), std::move(password));
}

AuthInitParams ClientAuthContext::GetAuthInitParams() const { return AuthInitParams{login_, clientNonce_}; }

void ClientAuthContext::SetAuthChallenge(const AuthChallengeParams& challenge) {
  if (challenge.nonce.compare(0, clientNonce_.size(), clientNonce_) != 0 ||
      challenge.nonce.size() < clientNonce_.size()) {
    ORVIK_THROW(ScramException("Unacceptable nonce."));
  }
  challenge_ = std::make_unique<AuthChallengeParams>(challenge);
  expectedServerSignatures_.clear();
}

AuthProofParams ClientAuthContext::GenerateAuthProofs() {
  if (!challenge_) {
    ORVIK_THROW(InvalidStateException("No authentication challenge to answer"));
  }
  AuthProofParams proofs;
  proofs.nonce = challenge_->nonce;
  for (const AuthChallengeParams::Ravi& ravi : challenge_->ravi) {
    proofs.raviProofs.push_back(GenerateRaviProof(ravi));
  }
  std::vector<SecureString> expected;
  const AuthInitParams init = GetAuthInitParams();
  for (const AuthChallengeParams::Scram& scram : challenge_->scram) {
    // One derivation serves the proof and the signature the hub must send.
    const SecureString salted = ScramHelper::CalculateSaltedPassword(password_, scram.salt, scram.iterations);
    const SecureString clientKey = ScramHelper::ClientKeyOf(salted);
    const SecureString storedKey = ScramHelper::Digest(clientKey);
    const SecureString signature = ScramHelper::CalculateClientSignature(storedKey, init, scram, challenge_->nonce);
    proofs.scramProofs.push_back(ScramHelper::Xor(signature, clientKey));
    expected.push_back(
        ScramHelper::CalculateServerSignature(ScramHelper::ServerKeyOf(salted), init, scram, challenge_->nonce));
  }
  expectedServerSignatures_ = std::move(expected);
  return proofs;
}

SecureString ClientAuthContext::GenerateScramProof(const AuthChallengeParams::Scram& scram) const {
  if (!challenge_) {
    ORVIK_THROW(InvalidStateException("No authentication challenge to answer"));
  }
  const SecureString clientKey = ScramHelper::CalculateClientKey(password_, scram.salt, scram.iterations);
  const SecureString storedKey = ScramHelper::Digest(clientKey);
  const SecureString signature =
      ScramHelper::CalculateClientSignature(storedKey, GetAuthInitParams(), scram, challenge_->nonce);
  return ScramHelper::Xor(signature, clientKey);
}

SecureString ClientAuthContext::GenerateRaviProof(const AuthChallengeParams::Ravi& ravi) const {
  if (!challenge_) {
    ORVIK_THROW(InvalidStateException("No authentication challenge to answer"));
  }
  std::unique_ptr<RSACryptoHelper> helper = ExecuteSafe([&] {
    return CreateRSACryptoHelperFromProtectedPrivateKey(ravi.privateKey, password_, KelsumVersion::Default);
  });
  if (!helper) {
    return SecureString();
  }
  const std::string signature = helper->Sign(challenge_->nonce);
  return SecureString(signature.data(), signature.size());
}

void ClientAuthContext::VerifyServerSignature(const SecureString& serverSignature) const {
  bool matched = false;
  for (const SecureString& expected : expectedServerSignatures_) {
    matched = ScramHelper::Equal(expected, serverSignature) || matched;
  }
  if (serverSignature.empty() || !matched) {
    ORVIK_THROW(ScramException("Unacceptable server signature."));
  }
}
