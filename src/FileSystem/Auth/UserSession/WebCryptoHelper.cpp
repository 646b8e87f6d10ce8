#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/AESCipherUtils.h"
#include "Crypto/DigestAlgorithm.h"
#include "Crypto/Pbkdf2.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/UserSession/Utils/Base64Lines.h"
#include "Platform/Base64.h"
#include "Session/Authentication/ScramHelper.h"
#include "Platform/SecretTaking.h"

namespace {

constexpr int32_t kKeyLength = 32;
constexpr int kGcmIvLength = 16;
constexpr int kGcmTagLength = 16;
// Every key of the web service's hierarchy is read with the padding of the
// current format (OAEP), whatever the kelsum's own version.
constexpr KelsumVersion kWebKeyVersion{7};

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----\n";
constexpr std::string_view kPemEnd = "\n-----END PRIVATE KEY-----";
// The count is the service's choice, and keys the service wrapped long ago
// carry small ones: only a count that would hold the login for hours is
// refused. A CryptoException, so that the guarded variant reports it as
// wrong credentials like any other key the password does not open.
constexpr int32_t kMaxUserKeyIterations = static_cast<int32_t>(ScramHelper::kMaxIterations);

template <typename Operation>
SecureString Guarded(Operation&& operation) {
  try {
    return operation();
  } catch (const CryptoException&) {
    ORVIK_THROW(WrongCredentialsException());
  }
}

}  // namespace

SecureString WebCryptoHelper::DecryptUserKeyGuarded(const std::string& encryptedUserKey,
                                                    const SecureString& password, const std::string& salt,
                                                    int32_t iterations) {
  return Guarded([&] { return DecryptUserKey(encryptedUserKey, password, salt, iterations); });
}

SecureString WebCryptoHelper::DecryptUserKey(const std::string& encryptedUserKey, const SecureString& password,
                                             const std::string& salt, int32_t iterations) {
  if (iterations > kMaxUserKeyIterations) {
    ORVIK_THROW(CryptoException("Unacceptable iterations."));
  }
  static const Pbkdf2 derivation(DigestAlgorithm::Sha512());
  const SecureString kek = derivation.Digest(password, Base64Decode(salt), iterations, kKeyLength);
  return AESCipherUtils::AesUnwrap(kek, Base64Decode(encryptedUserKey));
}

SecureString WebCryptoHelper::DecryptServiceAccountKeyGuarded(const std::string& encryptedAccountKey,
                                                              const SecureString& secret) {
  return Guarded([&] { return DecryptServiceAccountKey(encryptedAccountKey, secret); });
}

SecureString WebCryptoHelper::DecryptServiceAccountKey(const std::string& encryptedAccountKey,
                                                       const SecureString& secret) {
  const std::string wrapped = Base64Decode(encryptedAccountKey);
  std::string secretText(secret.data(), secret.size());
  const SecureString kek = TakeSecret(Base64Decode(secretText));
  PlatformInternal::CleanseMemory(secretText.data(), secretText.size());
  return AESCipherUtils::AesUnwrap(kek, wrapped);
}

SecureString WebCryptoHelper::DecryptPrivateKey(const std::string& encrypted, const SecureString& key) {
  const SecureString der = AESCipherUtils::DecryptGcm256(key, Base64Decode(encrypted), kGcmIvLength, kGcmTagLength);
  return WrapPrivateKeyPem(der);
}

SecureString WebCryptoHelper::DecryptPrivateKeyWithRsa(const std::string& encrypted,
                                                       const std::shared_ptr<RSACryptoHelper>& decryptor) {
  const SecureString der = TakeSecret(decryptor->DecryptBlocked(encrypted));
  return WrapPrivateKeyPem(der);
}

SecureString WebCryptoHelper::DecryptWorkspaceCommonKey(const std::string& encryptedCommonKey,
                                                        const std::string& encryptedInvitationKey,
                                                        const SecureString& memberPrivateKeyPem) {
  const std::shared_ptr<RSACryptoHelper> member =
      std::make_shared<RSACryptoHelper>(PrivateKey(memberPrivateKeyPem), kWebKeyVersion);
  const SecureString invitationPem = DecryptPrivateKeyWithRsa(encryptedInvitationKey, member);
  const RSACryptoHelper invitation(PrivateKey(invitationPem), kWebKeyVersion);
  return TakeSecret(invitation.Decrypt(encryptedCommonKey));
}

SecureString WebCryptoHelper::WrapPrivateKeyPem(std::string_view der) {
  std::string body = Auth::Base64Lines(MemRange(der.data(), der.size()));
  SecureString pem;
  pem.reserve(kPemBegin.size() + body.size() + kPemEnd.size());
  pem.append(kPemBegin).append(body).append(kPemEnd);
  PlatformInternal::CleanseMemory(body.data(), body.size());
  return pem;
}
