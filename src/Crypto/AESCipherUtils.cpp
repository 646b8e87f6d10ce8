#include "Crypto/AESCipherUtils.h"

#include <cstdint>
#include <memory>

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"
#include "Platform/SecureString.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kWrappedKeySize = 40;
constexpr size_t kUnwrappedKeySize = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
using FetchedCipher = std::unique_ptr<EVP_CIPHER, CipherFree>;

const unsigned char* Bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }
unsigned char* Bytes(char* data) { return reinterpret_cast<unsigned char*>(data); }

CipherCtx NewContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_new failed: ")));
  }
  return ctx;
}

// OpenSSL reads 32 key bytes whatever the caller holds.
void CheckGcmKey(const SecureString& key) {
  if (key.size() != kKeySize) {
    ORVIK_THROW(CryptoException("Invalid key length"), key.size());
  }
}

void CheckLengths(int ivLength, int tagLength) {
  if (ivLength < 0 || tagLength < 0) {
    ORVIK_THROW(CryptoException("Invalid IV or tag length"), ivLength, tagLength);
  }
}

const char* WrapCipherName(size_t kekSize) {
  switch (kekSize) {
    case 16:
      return "AES-128-WRAP";
    case 24:
      return "AES-192-WRAP";
    case 32:
      return "AES-256-WRAP";
    default:
      return nullptr;
  }
}

// Starts a GCM context: cipher first, then the IV length, then key and IV.
CipherCtx StartGcm(bool encrypt, const SecureString& key, const std::string& iv) {
  const char* initName = encrypt ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex";
  CipherCtx ctx = NewContext();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure(std::string(initName) + " failed: ")));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, boost::numeric_cast<int>(iv.size()), nullptr) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_ctrl failed: ")));
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key.data()), Bytes(iv.data()), encrypt) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure(std::string(initName) + " failed: ")));
  }
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_set_padding failed: ")));
  }
  return ctx;
}

}  // namespace

SecureString AESCipherUtils::AesUnwrap(const SecureString& kek, const std::string& wrapped) {
  const char* cipherName = WrapCipherName(kek.size());
  FetchedCipher cipher(cipherName == nullptr ? nullptr : EVP_CIPHER_fetch(nullptr, cipherName, nullptr));
  if (!cipher) {
    ORVIK_THROW(CryptoException(OpenSslFailure("AES_set_decrypt_key failed: ")), kek.size());
  }
  // Only a 40-byte input unwraps to exactly the 32 bytes that are returned.
  if (wrapped.size() != kWrappedKeySize) {
    ORVIK_THROW(CryptoException(OpenSslFailure("AES_unwrap_key failed: ")), wrapped.size());
  }
  CipherCtx ctx = NewContext();
  // A null IV selects RFC 3394's default initial value A6A6A6A6A6A6A6A6.
  if (EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, Bytes(kek.data()), nullptr) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("AES_set_decrypt_key failed: ")));
  }
  SecureString key(kWrappedKeySize, '\0');
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), Bytes(key.data()), &written, Bytes(wrapped.data()),
                        static_cast<int>(wrapped.size())) != 1 ||
      written != static_cast<int>(kUnwrappedKeySize)) {
    ORVIK_THROW(CryptoException(OpenSslFailure("AES_unwrap_key failed: ")));
  }
  key.resize(kUnwrappedKeySize);
  return key;
}

SecureString AESCipherUtils::DecryptGcm256(const SecureString& key, const std::string& data, int ivLength,
                                           int tagLength) {
  CheckLengths(ivLength, tagLength);
  const uint64_t ivSize = static_cast<uint64_t>(ivLength);
  const uint64_t tagSize = static_cast<uint64_t>(tagLength);
  if (data.size() < ivSize + tagSize) {
    ORVIK_THROW(CryptoException("Invalid encrypted data length"), data.size(), ivLength, tagLength);
  }
  CheckGcmKey(key);
  const std::string iv = data.substr(0, ivSize);
  std::string tag = data.substr(data.size() - tagSize);
  const char* cipherText = data.data() + ivSize;
  const int cipherLength = boost::numeric_cast<int>(data.size() - ivSize - tagSize);

  CipherCtx ctx = StartGcm(false, key, iv);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_ctrl failed: ")));
  }
  SecureString plain(static_cast<size_t>(cipherLength), '\0');
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), Bytes(plain.data()), &written, Bytes(cipherText), cipherLength) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptUpdate failed: ")));
  }
  int finalWritten = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain.data()) + written, &finalWritten) != 1) {
    // `plain` is wiped as it goes out of scope: unauthenticated bytes never leave.
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptFinal_ex failed: ")));
  }
  return plain;
}

std::string AESCipherUtils::EncryptGcm256(const SecureString& key, const SecureString& plain, int ivLength,
                                          int tagLength) {
  CheckLengths(ivLength, tagLength);
  CheckGcmKey(key);
  const int plainLength = boost::numeric_cast<int>(plain.size());
  const std::string iv = GenerateRandomIV(ivLength);

  CipherCtx ctx = StartGcm(true, key, iv);
  // IV, cipher text and tag, written in place into the payload.
  std::string payload(iv.size() + plain.size() + static_cast<size_t>(tagLength), '\0');
  payload.replace(0, iv.size(), iv);
  unsigned char* out = Bytes(payload.data()) + iv.size();
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &written, Bytes(plain.data()), plainLength) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_EncryptUpdate failed: ")));
  }
  int finalWritten = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_EncryptFinal_ex failed: ")));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, out + plain.size()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_ctrl failed: ")));
  }
  return payload;
}

std::string AESCipherUtils::GenerateRandomIV(int length) {
  if (length < 0) {
    ORVIK_THROW(CryptoException("Invalid IV or tag length"), length);
  }
  std::string iv(static_cast<size_t>(length), '\0');
  if (RAND_bytes(Bytes(iv.data()), length) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RAND_bytes failed: ")));
  }
  return iv;
}
