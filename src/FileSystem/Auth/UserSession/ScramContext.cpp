/*
 * Builds both request bodies of a password login and checks the service's answer in between.
 * GenerateClientFirst sends the nonce drawn at construction; GenerateClientFinal compares the
 * answer with that same nonce and computes the proof, so both calls belong on one object. The
 * proof goes from client key to stored key to a signature over the exchanged values, which is then
 * XORed with the client key.
 */
#include "FileSystem/Auth/UserSession/ScramContext.h"

#include <sstream>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/UTF8String.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/CryptoHash.h"
#include "Crypto/DigestAlgorithm.h"
#include "FileSystem/Auth/UserSession/Utils/Base64Lines.h"
#include "Platform/Base64.h"
#include "Session/Authentication/ScramHelper.h"
#include "Platform/SecretTaking.h"

namespace Auth {

namespace {

std::string OneLine(const std::string& bytes) {
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

std::string Lines(const std::string& bytes) { return Base64Lines(MemRange(bytes.data(), bytes.size())); }

std::string Compact(const Poco::JSON::Object& object) {
  std::ostringstream text;
  object.stringify(text);
  return text.str();
}

}  // namespace

ScramContext::ScramContext(std::string email, SecureString password)
    : email_(std::move(email)),
      password_(std::move(password)),
      clientNonce_(ScramHelper::RandomBytes(kClientNonceSize)) {}

std::string ScramContext::GenerateClientFirst() const {
  Poco::JSON::Object body;
  body.set("clientNonce", OneLine(clientNonce_));
  body.set("email", email_);
  return Compact(body);
}

ScramContext::ServerFirstResponse ScramContext::ParseServerFirstResponse(const JsonObjectPtr& response) {
  try {
    const std::string fullNonce = response->get("fullNonce").convert<std::string>();
    const int32_t iterations = response->get("iterations").convert<int32_t>();
    const std::string salt = response->get("salt").convert<std::string>();
    return ServerFirstResponse{Base64Decode(fullNonce), iterations, Base64Decode(salt)};
  } catch (...) {
    // A null answer, a missing key and a failed conversion all end here, so the caller meets one
    // exception type. The iteration range is not checked at this point.
    ORVIK_THROW(UnauthorizedException("Invalid server first response."));
  }
}

SecureString ScramContext::GenerateClientFinal(const JsonObjectPtr& response) const {
  const ServerFirstResponse answer = ParseServerFirstResponse(response);
  // A 20-byte nonce is compared as 20 bytes against 24 and refused, without reading past its end.
  if (answer.fullNonce.compare(0, clientNonce_.size(), clientNonce_) != 0) {
    ORVIK_THROW(ScramException("Unacceptable nonce."));
  }
  const SecureString proof = CalculateClientProof(answer);
  Poco::JSON::Object body;
  body.set("fullNonce", OneLine(answer.fullNonce));
  body.set("proof", OneLine(std::string(proof.data(), proof.size())));
  return TakeSecret(Compact(body));
}

// The signature is keyed with the digest of the client key, so whoever holds that digest can
// compute it again, XOR it out of the proof and compare the digest of what remains.
SecureString ScramContext::CalculateClientProof(const ServerFirstResponse& answer) const {
  const SecureString clientKey = ScramHelper::CalculateClientKey(password_, answer.salt, answer.iterations);
  const SecureString storedKey = ScramHelper::Digest(clientKey);
  const SecureString signature = CalculateClientSignature(storedKey, answer);
  return ScramHelper::Xor(signature, clientKey);
}

// The text must match the service's byte for byte, Base64 line breaks included. With lower-cased
// e-mail e, nonce N, salt S and 20000 iterations it is e,N,S,20000,N.
SecureString ScramContext::CalculateClientSignature(const SecureString& storedKey,
                                                    const ServerFirstResponse& answer) const {
  static const Hmac hmac(DigestAlgorithm::Sha512());
  const std::string nonce = Lines(answer.fullNonce);
  std::string signedText = Poco::UTF8::toLower(email_);
  signedText.append(",").append(nonce);
  signedText.append(",").append(Lines(answer.salt));
  signedText.append(",").append(std::to_string(answer.iterations));
  signedText.append(",").append(nonce);
  return hmac.Digest(storedKey, signedText);
}

}  // namespace Auth
