/*
 * Derives each SCRAM value from a password, a salt and an iteration count along one chain. PBKDF2
 * gives the salted password, two labelled HMACs of it give the client key and the server key, and
 * the hash of the client key is the stored key. Signatures are HMACs over the AuthMessage, which
 * both ends must build byte for byte alike. A proof is the client signature XOR the client key; a
 * server that holds just the stored key recomputes the signature, XORs it out again and hashes
 * what is left.
 */
#include "Session/Authentication/ScramHelper.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"
#include "Crypto/Pbkdf2.h"

namespace {

// Built once before any caller runs and never changed.
const CryptoHash kHash(DigestAlgorithm::Sha512());
const Hmac kHmac(DigestAlgorithm::Sha512());
const Pbkdf2 kPbkdf2(DigestAlgorithm::Sha512());

}  // namespace

std::string ScramHelper::RandomBytes(int32_t count) {
  // A count of zero or less gives an empty string; cast unclamped, -1 would become a huge size.
  std::string bytes(static_cast<size_t>(count > 0 ? count : 0), '\0');
  if (!bytes.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RAND_bytes failed: ")));
  }
  return bytes;
}

std::string ScramHelper::GenerateSalt() { return RandomBytes(kSaltSize); }

void ScramHelper::CheckIterations(int64_t iterations) {
  // Both limits are themselves allowed: 15000 and 2100000 pass, 14999 and 2100001 throw.
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    ORVIK_THROW(ScramException("Unacceptable iterations."));
  }
}

SecureString ScramHelper::CalculateSaltedPassword(const SecureString& password, std::string_view salt,
                                                  int64_t iterations) {
  CheckIterations(iterations);
  // The cast loses nothing, as the check above has capped the count at 2100000. Asking for exactly
  // one digest (64 bytes) keeps PBKDF2 to a single output block, so the iterations run once.
  return kPbkdf2.Digest(password, salt, static_cast<int32_t>(iterations), kPbkdf2.Algorithm().GetSize());
}

SecureString ScramHelper::ClientKeyOf(const SecureString& saltedPassword) {
  return kHmac.Digest(saltedPassword, "Client Key");
}

SecureString ScramHelper::ServerKeyOf(const SecureString& saltedPassword) {
  return kHmac.Digest(saltedPassword, "Server Key");
}

// Runs the whole PBKDF2 derivation on each call. Code that needs several keys of one password
// should derive the salted password once and use ClientKeyOf and ServerKeyOf, as CreateScramRecord
// does.
SecureString ScramHelper::CalculateClientKey(const SecureString& password, std::string_view salt,
                                             int64_t iterations) {
  return ClientKeyOf(CalculateSaltedPassword(password, salt, iterations));
}

SecureString ScramHelper::CalculateStoredKey(const SecureString& password, std::string_view salt,
                                             int64_t iterations) {
  return kHash.Digest(CalculateClientKey(password, salt, iterations));
}

SecureString ScramHelper::CalculateServerKey(const SecureString& password, std::string_view salt,
                                             int64_t iterations) {
  return ServerKeyOf(CalculateSaltedPassword(password, salt, iterations));
}

// For login "ann", client nonce C, nonce CS, salt S and 210000 iterations the text is
// "ann,C,CS,S,210000,CS". Any change of order or separator here makes the proofs of peers built
// otherwise fail.
std::string ScramHelper::AuthMessage(const AuthInitParams& init, const AuthChallengeParams::Scram& scram,
                                     std::string_view nonce) {
  std::string message;
  // The 16 spare bytes hold the five commas and the digits of the count, at most seven within the
  // accepted range.
  message.reserve(init.login.size() + init.clientNonce.size() + 2 * nonce.size() + scram.salt.size() + 16);
  message.append(init.login).append(",");
  message.append(init.clientNonce).append(",");
  message.append(nonce).append(",");
  message.append(scram.salt).append(",");
  message.append(std::to_string(scram.iterations)).append(",");
  message.append(nonce);
  return message;
}

SecureString ScramHelper::CalculateClientSignature(const SecureString& storedKey, const AuthInitParams& init,
                                                   const AuthChallengeParams::Scram& scram, std::string_view nonce) {
  return kHmac.Digest(storedKey, AuthMessage(init, scram, nonce));
}

SecureString ScramHelper::CalculateServerSignature(const SecureString& serverKey, const AuthInitParams& init,
                                                   const AuthChallengeParams::Scram& scram, std::string_view nonce) {
  return kHmac.Digest(serverKey, AuthMessage(init, scram, nonce));
}

// {0F, F0, 55} with {FF, 0F} gives {F0, FF, 55}. Applying the same signature twice restores the
// other input, which is how the server gets the client key back out of a proof.
SecureString ScramHelper::Xor(std::string_view a, std::string_view b) {
  const std::string_view& longer = a.size() >= b.size() ? a : b;
  const std::string_view& shorter = a.size() >= b.size() ? b : a;
  SecureString result(longer.data(), longer.size());
  for (size_t i = 0; i < shorter.size(); ++i) {
    result[i] = static_cast<char>(result[i] ^ shorter[i]);
  }
  return result;
}

bool ScramHelper::Equal(std::string_view a, std::string_view b) {
  // The length test comes first so that CRYPTO_memcmp never reads past the shorter input; two
  // empty inputs count as equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ScramRecord ScramHelper::CreateScramRecord(const SecureString& password) {
  ScramRecord record;
  record.salt = GenerateSalt();
  record.iterations = kRecordIterations;
  // One derivation serves both keys. The client key itself is not kept, just its hash, so the
  // record can check a proof but does not hold what is needed to make one.
  const SecureString salted = CalculateSaltedPassword(password, record.salt, record.iterations);
  record.storedKey = kHash.Digest(ClientKeyOf(salted));
  record.serverKey = ServerKeyOf(salted);
  return record;
}

SecureString ScramHelper::Digest(std::string_view data) { return kHash.Digest(data); }
