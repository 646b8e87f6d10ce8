#include "FileSystem/Auth/V6/PrincipalKeyCrypto.h"

#include <cstdint>
#include <utility>

#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/V6/Internal/PlainCopy.h"

namespace Auth::V6 {

using Internal::PlainCopy;

PrincipalKeyCrypto::PrincipalKeyCrypto(std::shared_ptr<const PrincipalKeyValueHelperBase> helper,
                                       KelsumVersion version)
    : helper_(std::move(helper)), version_(version), aes_(std::make_unique<AESCrypto>()) {}

PrincipalKeyCrypto::~PrincipalKeyCrypto() = default;

KeyEnvelope PrincipalKeyCrypto::EncryptUnder(const SecureString& key, const SecureString& plain) const {
  AESEncryptedData encrypted = aes_->Encrypt(plain, AESCryptoParams{key, std::string()});
  return KeyEnvelope{std::move(encrypted.data), std::move(encrypted.iv)};
}

SecureString PrincipalKeyCrypto::DecryptPrivateKey(const SecureString& masterKey, const ConstTuple& value) const {
  const PrincipalCryptoData crypto = helper_->GetPrincipalCryptoData(value);
  return aes_->Decrypt<SecureString>(crypto.envelope.payload.GetRange(),
                                     AESCryptoParams{masterKey, crypto.envelope.descriptor});
}

std::unique_ptr<RSACryptoHelper> PrincipalKeyCrypto::OpenKeyPair(const SecureString& masterKey,
                                                                 const ConstTuple& value) const {
  return KeyPairFromPrivateKey(DecryptPrivateKey(masterKey, value));
}

std::unique_ptr<RSACryptoHelper> PrincipalKeyCrypto::KeyPairFromPrivateKey(const SecureString& privateKey) const {
  return CreateRSACryptoHelperFromPrivateKey(PlainCopy(privateKey).Text(), version_);
}

Tuple PrincipalKeyCrypto::MakeMembershipValue(const SecureString& groupPrivateKey,
                                              const RSACryptoHelper& memberKeyPair) const {
  return EncryptToTuple(memberKeyPair, helper_->MakeMembershipValue(PlainCopy(groupPrivateKey).Text()));
}

Tuple PrincipalKeyCrypto::WithAdminRole(const ConstTuple& value, const RSACryptoHelper& keyPair,
                                        const SecureString& masterKey, bool admin) const {
  std::string adminText;
  if (admin) {
    adminText = keyPair.Encrypt(PlainCopy(masterKey).Text());
  } else if (version_ <= KelsumVersion::V4) {
    adminText = keyPair.Encrypt(std::string());
  }
  Tuple updated(value);
  helper_->SetAdminKey(adminText, updated);
  return updated;
}

Tuple PrincipalKeyCrypto::MakeProfilePart(const PrincipalProfile& profile, const std::string& provider,
                                          const RSACryptoHelper& keyPair) const {
  Tuple plain;
  helper_->EncodeProfile(profile, plain);
  if (provider == "sso") {
    return plain;
  }
  return EncryptToTuple(keyPair, plain);
}

PrincipalProfile PrincipalKeyCrypto::ReadProfile(const ConstTuple& value, const RSACryptoHelper& keyPair) const {
  if (helper_->GetPrincipalProvider(value) == "sso") {
    return helper_->DecodeProfile(helper_->GetSsoProfile(value));
  }
  const Tuple encrypted = helper_->GetProfile(value);
  return helper_->DecodeProfile(DecryptFromTuple(keyPair, encrypted));
}

Tuple PrincipalKeyCrypto::WithProfile(const ConstTuple& value, const RSACryptoHelper& keyPair,
                                      const PrincipalProfile& profile) const {
  PrincipalProfile merged = ReadProfile(value, keyPair);
  if (profile.text) {
    merged.text = profile.text;
  }
  if (profile.externalId) {
    merged.externalId = profile.externalId;
  }
  if (profile.passwordChangeRequired) {
    merged.passwordChangeRequired = profile.passwordChangeRequired;
  }
  return WithProfileReplaced(value, keyPair, merged);
}

Tuple PrincipalKeyCrypto::WithProfileReplaced(const ConstTuple& value, const RSACryptoHelper& keyPair,
                                              const PrincipalProfile& profile) const {
  // Only the first three elements are this client's: the stored tuple is
  // rewritten over them, so that what another client keeps after them
  // survives the write.
  const std::string provider = helper_->GetPrincipalProvider(value);
  const bool sso = provider == "sso";
  const uint64_t index = sso ? 5 : 3;
  const Tuple stored =
      value.Size() <= index ? Tuple() : (sso ? helper_->GetSsoProfile(value) : helper_->GetProfile(value));
  Tuple plain = sso || stored.Size() == 0 ? stored : DecryptFromTuple(keyPair, stored);
  helper_->EncodeProfile(profile, plain);
  Tuple updated(value);
  if (sso) {
    helper_->SetSsoProfile(plain, updated);
  } else {
    helper_->SetProfile(EncryptToTuple(keyPair, plain), updated);
  }
  return updated;
}

}  // namespace Auth::V6
