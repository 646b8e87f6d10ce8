#include "WebServiceKeys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <Poco/UTF8String.h>

#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCipherUtils.h"
#include "Crypto/CryptoHash.h"
#include "Crypto/Pbkdf2.h"
#include "Crypto/RSACryptoHelper.h"
#include "Platform/Base64.h"
#include "Platform/SecureString.h"
#include "Session/Authentication/ScramHelper.h"
#include "TestCertificates.h"

namespace TestWeb {

namespace {

constexpr KelsumVersion kVersion{7};

std::string SingleLine(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
  return text;
}

std::string Base64Of(const std::string& bytes) {
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

// RFC 3394 wrapping of a 32-byte key under `kek`.
std::string AesWrap(const std::string& kek, const std::string& key) {
  const EVP_CIPHER* cipher = kek.size() == 16   ? EVP_aes_128_wrap()
                             : kek.size() == 24 ? EVP_aes_192_wrap()
                                                : EVP_aes_256_wrap();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string wrapped(key.size() + 8, '\0');
  int written = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(kek.data()), nullptr) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &written,
                        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("key wrap failed");
  }
  wrapped.resize(static_cast<size_t>(written));
  return wrapped;
}

}  // namespace

RsaKeyPair NewRsaKeyPair() {
  const CryptoTest::Pkey key = CryptoTest::NewRsaKey();
  RsaKeyPair pair;
  pair.privatePem = CryptoTest::PrivateKeyPem(key.get());
  pair.publicPem = CryptoTest::PublicKeyPem(key.get());
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  pair.privateDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return pair;
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return bytes;
}

std::string WrapUserKey(const std::string& userKey, const std::string& password, const std::string& salt,
                        int32_t iterations) {
  const SecureString kek = Pbkdf2(DigestAlgorithm::Sha512())
                               .Digest(SecureString(password.c_str(), password.size()), salt, iterations, 32);
  return Base64Of(AesWrap(std::string(kek.data(), kek.size()), userKey));
}

std::string WrapAccountKey(const std::string& accountKey, const std::string& secret) {
  return Base64Of(AesWrap(Base64Decode(secret), accountKey));
}

std::string EncryptPrivateKey(const std::string& privateDer, const std::string& key) {
  return Base64Of(AESCipherUtils::EncryptGcm256(SecureString(key.data(), key.size()),
                                                SecureString(privateDer.data(), privateDer.size()), 16, 16));
}

std::string EncryptPrivateKeyWithRsa(const std::string& privateDer, const std::string& publicPem) {
  const auto helper = CreateRSACryptoHelperFromPublicKey(publicPem, kVersion);
  const size_t piece = static_cast<size_t>(helper->GetMaxBytesDecrypted());
  std::string blocked;
  for (size_t at = 0; at < privateDer.size(); at += piece) {
    blocked += SingleLine(helper->Encrypt(privateDer.substr(at, piece)));
  }
  return blocked;
}

std::string EncryptWorkspaceCommonKey(const std::string& commonKey, const std::string& invitationPublicPem) {
  return SingleLine(CreateRSACryptoHelperFromPublicKey(invitationPublicPem, kVersion)->Encrypt(commonKey));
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
