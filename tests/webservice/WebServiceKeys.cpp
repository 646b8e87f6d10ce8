#include "WebServiceKeys.h"

#include <string_view>
#include <tuple>

#include <Poco/UTF8String.h>

#include "Crypto/AESCipherUtils.h"
#include "Crypto/CryptoHash.h"
#include "Crypto/RSACryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecureString.h"
#include "Session/Authentication/ScramHelper.h"
#include "WebKeyHierarchy.h"

namespace TestWeb {

namespace {

SecureString Secure(const std::string& bytes) { return SecureString(bytes.data(), bytes.size()); }

}  // namespace

RsaKeyPair NewRsaKeyPair() {
  const auto helper = CreateRSACryptoHelperWithNewKey(WebKeyHierarchy::kVersion);
  RsaKeyPair pair;
  std::tie(pair.publicPem, pair.privatePem) = helper->ExportKeyPair();
  pair.privateDer = WebKeyHierarchy::PrivateKeyDer(pair.privatePem);
  return pair;
}

std::string RandomBytes(size_t count) { return AESCipherUtils::GenerateRandomIV(static_cast<int>(count)); }

std::string WrapUserKey(const std::string& userKey, const std::string& password, const std::string& salt,
                        int32_t iterations) {
  return WebKeyHierarchy::WrapUserKey(Secure(userKey), Secure(password), salt, iterations);
}

std::string WrapAccountKey(const std::string& accountKey, const std::string& secret) {
  return WebKeyHierarchy::WrapAccountKey(Secure(accountKey), Secure(Base64Decode(secret)));
}

std::string EncryptPrivateKey(const std::string& privateDer, const std::string& key) {
  return WebKeyHierarchy::EncryptPrivateKey(privateDer, Secure(key));
}

std::string EncryptPrivateKeyWithRsa(const std::string& privateDer, const std::string& publicPem) {
  return WebKeyHierarchy::EncryptBlocked(*CreateRSACryptoHelperFromPublicKey(publicPem, WebKeyHierarchy::kVersion),
                                         privateDer);
}

std::string EncryptWorkspaceCommonKey(const std::string& commonKey, const std::string& invitationPublicPem) {
  return WebKeyHierarchy::EncryptBlock(
      *CreateRSACryptoHelperFromPublicKey(invitationPublicPem, WebKeyHierarchy::kVersion), commonKey);
}

std::string StoredKeyOf(const std::string& password, const std::string& salt, int32_t iterations) {
  const SecureString stored =
      ScramHelper::CalculateStoredKey(SecureString(password.c_str(), password.size()), salt, iterations);
  return std::string(stored.data(), stored.size());
}

bool CheckUserLoginProof(const std::string& email, const std::string& fullNonce, const std::string& salt,
                         int32_t iterations, const std::string& storedKey, const std::string& proof) {
  const std::string nonceText = Base64Encode(MemRange(fullNonce.data(), fullNonce.size()));
  const std::string signed_ = Poco::UTF8::toLower(email) + "," + nonceText + "," +
                              Base64Encode(MemRange(salt.data(), salt.size())) + "," + std::to_string(iterations) +
                              "," + nonceText;
  const SecureString signature = Hmac(DigestAlgorithm::Sha512()).Digest(storedKey, signed_);
  const SecureString clientKey = ScramHelper::Xor(proof, std::string_view(signature.data(), signature.size()));
  return proof.size() == signature.size() &&
         ScramHelper::Equal(ScramHelper::Digest(std::string_view(clientKey.data(), clientKey.size())), storedKey);
}

}  // namespace TestWeb
