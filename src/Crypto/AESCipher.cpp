#include "Crypto/AESCipher.h"

#include <memory>

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"
#include "Platform/SecureString.h"

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Fetched once: handing OpenSSL 3 the legacy EVP_aes_256_gcm() object makes
// it look the implementation up again (a locked table search) on every call.
const EVP_CIPHER* FetchAes256Gcm() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_fetch failed: ")));
  }
  return cipher;
}

CipherCtx NewContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_new failed: ")));
  }
  return ctx;
}

// OpenSSL reads exactly 32 key bytes and 12 IV bytes whatever the caller
// holds, so shorter inputs must never reach it.
void CheckKeyAndIv(const SecureString& key, const std::string& iv) {
  if (key.size() != AESCipher::kKeySize) {
    ORVIK_THROW(CryptoException("Invalid key length"), key.size());
  }
  if (iv.size() != AESCipher::kIvSize) {
    ORVIK_THROW(CryptoException("Invalid IV length"), iv.size());
  }
}

const unsigned char* Bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }
unsigned char* Bytes(char* data) { return reinterpret_cast<unsigned char*>(data); }

void WipeWritten(unsigned char* out, int written) {
  if (written > 0) {
    OPENSSL_cleanse(out, static_cast<size_t>(written));
  }
}

}  // namespace

AESCipher::AESCipher() : Logger("AESCipher"), cipher_(FetchAes256Gcm()) {
  // Lets code that looks ciphers up by name find this one.
  EVP_add_cipher(EVP_aes_256_gcm());
  ORVIK_LOG_DEBUG(*this, "Crypto API: " << OPENSSL_VERSION_TEXT);
  ORVIK_LOG_DEBUG(*this, "Cipher: " << OBJ_nid2sn(EVP_CIPHER_get_nid(cipher_)));
}

std::string AESCipher::Encrypt(const BufferBase& plain, BasicMutableBuffer* cipher, const SecureString& key,
                               const std::string& iv) const {
  CheckKeyAndIv(key, iv);
  CipherCtx ctx = NewContext();
  if (EVP_EncryptInit_ex(ctx.get(), cipher_, nullptr, Bytes(key.data()), Bytes(iv.data())) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_EncryptInit_ex failed: ")));
  }
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_set_padding failed: ")));
  }
  if (cipher->Size() < plain.Size()) {
    ORVIK_THROW(CryptoException("ctext buffer is too small"), cipher->Size(), plain.Size());
  }
  const int length = boost::numeric_cast<int>(plain.Size());
  unsigned char* out = Bytes(cipher->Data());
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &written, Bytes(plain.Data()), length) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_EncryptUpdate failed: ")));
  }
  int finalWritten = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_EncryptFinal_ex failed: ")));
  }
  std::string tag(kTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_ctrl failed: ")));
  }
  return tag;
}

void AESCipher::Decrypt(const BufferBase& cipher, BasicMutableBuffer* plain, const SecureString& key,
                        const std::string& iv, const std::string& tag) const {
  // Without a full tag the data cannot be authenticated, and decrypting it
  // anyway would hand out whatever a wrong key or damaged data yields.
  if (tag.size() != kTagSize) {
    ORVIK_THROW(CryptoException("Invalid tag length"), tag.size());
  }
  CheckKeyAndIv(key, iv);
  CipherCtx ctx = NewContext();
  if (EVP_DecryptInit_ex(ctx.get(), cipher_, nullptr, Bytes(key.data()), Bytes(iv.data())) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptInit_ex failed: ")));
  }
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_set_padding failed: ")));
  }
  if (plain->Size() < cipher.Size()) {
    ORVIK_THROW(CryptoException("ptext buffer is too small"), plain->Size(), cipher.Size());
  }
  const int length = boost::numeric_cast<int>(cipher.Size());
  unsigned char* out = Bytes(plain->Data());
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &written, Bytes(cipher.Data()), length) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptUpdate failed: ")));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<char*>(tag.data())) != 1) {
    WipeWritten(out, written);
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_CIPHER_CTX_ctrl failed: ")));
  }
  int finalWritten = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + written, &finalWritten) != 1) {
    // The bytes are unauthenticated: they must not be mistaken for the plain text.
    WipeWritten(out, written);
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptFinal_ex failed: ")));
  }
}

void AESCipher::DecryptUnauthenticated(const BufferBase& cipher, BasicMutableBuffer* plain, const SecureString& key,
                                       const std::string& iv) const {
  CheckKeyAndIv(key, iv);
  CipherCtx ctx = NewContext();
  if (EVP_DecryptInit_ex(ctx.get(), cipher_, nullptr, Bytes(key.data()), Bytes(iv.data())) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptInit_ex failed: ")));
  }
  if (plain->Size() < cipher.Size()) {
    ORVIK_THROW(CryptoException("ptext buffer is too small"), plain->Size(), cipher.Size());
  }
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), Bytes(plain->Data()), &written, Bytes(cipher.Data()),
                        boost::numeric_cast<int>(cipher.Size())) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DecryptUpdate failed: ")));
  }
  // No final step: the stored form carries no tag to check.
}

SecureString AESCipher::GenerateKey() {
  SecureString key(kKeySize, '\0');
  if (RAND_bytes(Bytes(key.data()), static_cast<int>(key.size())) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RAND_bytes failed: ")));
  }
  return key;
}
