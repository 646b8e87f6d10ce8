/*
 * Makes key pairs and wrapped keys by passing plain strings on to WebKeyHierarchy, with secrets
 * copied into SecureString first; the only state is a process-wide list of RSA pairs.
 */
#include "WebServiceKeys.h"

#include <tuple>
#include <vector>

#include "Common/ThreadAnnotations.h"

#include "Crypto/AESCipherUtils.h"
#include "Crypto/RSACryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecureString.h"
#include "WebKeyHierarchy.h"

namespace TestWeb {

namespace {

SecureString Secure(const std::string& bytes) { return SecureString(bytes.data(), bytes.size()); }

}  // namespace

RsaKeyPair NthRsaKeyPair(size_t n) {
  // Held while pairs are generated too, so concurrent first callers wait and no index is made
  // twice.
  static ThreadMutex mutex;
  static std::vector<RsaKeyPair> made GUARDED_BY(mutex);
  ThreadMutexLock lock(mutex);
  // Fills every gap up to n: with two pairs present, n = 4 makes three more.
  while (made.size() <= n) {
    const auto helper = CreateRSACryptoHelperWithNewKey(WebKeyHierarchy::kVersion);
    RsaKeyPair pair;
    std::tie(pair.publicPem, pair.privatePem) = helper->ExportKeyPair();
    pair.privateDer = WebKeyHierarchy::PrivateKeyDer(pair.privatePem);
    made.push_back(std::move(pair));
  }
  // Copied out under the lock, since a later push_back may move the vector's elements.
  return made[n];
}

// The count must fit an int.
std::string RandomBytes(size_t count) { return AESCipherUtils::GenerateRandomIV(static_cast<int>(count)); }

std::string WrapUserKey(const std::string& userKey, const std::string& password, const std::string& salt,
                        int32_t iterations) {
  return WebKeyHierarchy::WrapUserKey(Secure(userKey), Secure(password), salt, iterations);
}

std::string WrapAccountKey(const std::string& accountKey, const std::string& secret) {
  // Only the secret is Base64 text; the account key goes in as raw bytes.
  return WebKeyHierarchy::WrapAccountKey(Secure(accountKey), Secure(Base64Decode(secret)));
}

std::string EncryptPrivateKey(const std::string& privateDer, const std::string& key) {
  return WebKeyHierarchy::EncryptPrivateKey(privateDer, Secure(key));
}

std::string EncryptPrivateKeyWithRsa(const std::string& privateDer, const std::string& publicPem) {
  // A 2048-bit key's DER exceeds one 256-byte RSA block, hence the blocked form.
  return WebKeyHierarchy::EncryptBlocked(*CreateRSACryptoHelperFromPublicKey(publicPem, WebKeyHierarchy::kVersion),
                                         privateDer);
}

std::string EncryptWorkspaceCommonKey(const std::string& commonKey, const std::string& invitationPublicPem) {
  return WebKeyHierarchy::EncryptBlock(
      *CreateRSACryptoHelperFromPublicKey(invitationPublicPem, WebKeyHierarchy::kVersion), commonKey);
}

}  // namespace TestWeb
