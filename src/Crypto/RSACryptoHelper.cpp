#include "Crypto/RSACryptoHelper.h"

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/Base64.h"

RsaEncryptionPadding RsaEncryptionPaddingFor(KelsumVersion version) {
  return version > KelsumVersion::V4 ? RsaEncryptionPadding::Oaep : RsaEncryptionPadding::Pkcs1;
}

RsaSigningPadding RsaSigningPaddingFor(KelsumVersion /*version*/) { return RsaSigningPadding::Pss; }

RSACryptoHelper::RSACryptoHelper(RSACipher&& cipher, RsaCapability capabilities, KelsumVersion version)
    : cipher_(std::move(cipher)),
      encryptionPadding_(RsaEncryptionPaddingFor(version)),
      signingPadding_(RsaSigningPaddingFor(version)),
      capabilities_(capabilities) {}

RSACryptoHelper::RSACryptoHelper(KelsumVersion version)
    : RSACryptoHelper(RSACipher(), RsaCapability::All, version) {}

RSACryptoHelper::RSACryptoHelper(const PublicKey& key, KelsumVersion version)
    : RSACryptoHelper(RSACipher(key), RsaCapability::PublicOnly, version) {}

RSACryptoHelper::RSACryptoHelper(const PrivateKey& key, KelsumVersion version)
    : RSACryptoHelper(RSACipher(key), RsaCapability::All, version) {}

RSACryptoHelper::RSACryptoHelper(const PrivateKey& key, const SecureString& passphrase, KelsumVersion version)
    : RSACryptoHelper(RSACipher(key, passphrase), RsaCapability::All, version) {}

bool RSACryptoHelper::Has(RsaCapability capability) const {
  return (static_cast<uint8_t>(capabilities_) & static_cast<uint8_t>(capability)) != 0;
}

std::string RSACryptoHelper::Encrypt(const std::string& plain) const {
  MutableBuffer cipher(static_cast<uint64_t>(cipher_.GetKeySize()));
  cipher_.PublicEncrypt(Buffer(plain.data(), plain.size()), &cipher, encryptionPadding_);
  return Base64Encode(cipher.GetRange());
}

std::string RSACryptoHelper::Decrypt(const std::string& text) const {
  if (!Has(RsaCapability::Decrypt)) {
    ORVIK_THROW(
        InvalidStateException("RSA crypto initialized only with public key and can only perform encryption"));
  }
  // The plain text may be a key: it is only ever held in wiped storage here.
  SecureString plain(static_cast<size_t>(GetMaxBytesDecrypted()), '\0');
  BasicMutableBuffer plainBuffer(plain.data(), plain.size());
  const std::string cipher = Base64Decode(text);
  const MemRange produced =
      cipher_.PrivateDecrypt(Buffer(cipher.data(), cipher.size()), &plainBuffer, encryptionPadding_);
  return std::string(produced.Data(), produced.Size());
}

int RSACryptoHelper::GetMaxBytesDecrypted() const { return cipher_.GetMaxBytesDecrypted(encryptionPadding_); }

std::string RSACryptoHelper::DecryptBlocked(const std::string& text) const {
  const size_t keySize = static_cast<size_t>(cipher_.GetKeySize());
  const size_t blockLength = 4 * ((keySize + 2) / 3);
  if (text.size() % blockLength != 0) {
    ORVIK_THROW(CryptoException("Ciphertext size is not aligned on blocks."), text.size(), blockLength);
  }
  std::string plain;
  for (size_t offset = 0; offset < text.size(); offset += blockLength) {
    plain += Decrypt(text.substr(offset, blockLength));
  }
  return plain;
}

std::string RSACryptoHelper::Sign(const std::string& data) const {
  if (!Has(RsaCapability::Sign)) {
    ORVIK_THROW(
        InvalidStateException("RSA crypto initialized only with public key and can only perform verification"));
  }
  MutableBuffer signature(static_cast<uint64_t>(cipher_.GetSignatureSize()));
  cipher_.Sign(Buffer(data.data(), data.size()), &signature, signingPadding_);
  return Base64Encode(signature.GetRange());
}

bool RSACryptoHelper::Verify(const std::string& data, const std::string& signature) const {
  const std::string decoded = Base64Decode(signature);
  return cipher_.Verify(Buffer(data.data(), data.size()), Buffer(decoded.data(), decoded.size()), signingPadding_);
}

std::pair<std::string, std::string> RSACryptoHelper::ExportKeyPair() const {
  return {cipher_.WritePublicKey(), cipher_.WritePrivateKey(nullptr)};
}

std::pair<std::string, std::string> RSACryptoHelper::ExportKeyPairProtected(const SecureString& passphrase) const {
  return {cipher_.WritePublicKey(), cipher_.WritePrivateKey(&passphrase)};
}

std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperWithNewKey(KelsumVersion version) {
  return std::make_unique<RSACryptoHelper>(version);
}

std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromPublicKey(const std::string& pem, KelsumVersion version) {
  return std::make_unique<RSACryptoHelper>(PublicKey(pem), version);
}

std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromPrivateKey(const std::string& pem, KelsumVersion version) {
  return std::make_unique<RSACryptoHelper>(PrivateKey(pem), version);
}

std::unique_ptr<RSACryptoHelper> CreateRSACryptoHelperFromProtectedPrivateKey(const std::string& pem,
                                                                              const SecureString& passphrase,
                                                                              KelsumVersion version) {
  return std::make_unique<RSACryptoHelper>(PrivateKey(pem), passphrase, version);
}
