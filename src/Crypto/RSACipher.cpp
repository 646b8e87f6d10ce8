#include "Crypto/RSACipher.h"

#include <memory>

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/MemorySafety.h"
#include "Crypto/BioBox.h"
#include "Platform/Platform.h"

namespace {

constexpr int kDefaultBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr int kPkcs1Overhead = 11;
constexpr int kOaepOverhead = 42;

struct BnFree {
  void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};

const unsigned char* Bytes(const char* data) { return reinterpret_cast<const unsigned char*>(data); }
unsigned char* Bytes(char* data) { return reinterpret_cast<unsigned char*>(data); }

// Only RSA keys are accepted where an RSA key is read.
RsaKeyPtr OnlyRsa(EVP_PKEY* key) {
  RsaKeyPtr owned(key);
  if (owned && EVP_PKEY_is_a(owned.get(), "RSA") != 1) {
    owned.reset();
  }
  return owned;
}

RsaKeyPtr ReadPrivateKey(const SecureString& pem, const SecureString* passphrase) {
  BioBox bio(MemRange(pem.data(), pem.size()));
  if (passphrase == nullptr) {
    return OnlyRsa(PEM_read_bio_PrivateKey(bio.Get(), nullptr, NoPassphraseCallback, nullptr));
  }
  return OnlyRsa(
      PEM_read_bio_PrivateKey(bio.Get(), nullptr, PassphraseCallback, const_cast<char*>(passphrase->c_str())));
}

PkeyCtx NewKeyContext(EVP_PKEY* key, const char* failure) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) {
    ORVIK_THROW(CryptoException(OpenSslFailure(failure)));
  }
  return ctx;
}

}  // namespace

RSACipher::RSACipher() : RSACipher(kDefaultBits) {}

RSACipher::RSACipher(int bits) {
  EnsureOpenSslAlgorithms();
  Bignum exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BN_set_word failed: ")));
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RSA_generate_key_ex failed: ")), bits);
  }
  key_.reset(key);
}

RSACipher::RSACipher(const PublicKey& key) {
  EnsureOpenSslAlgorithms();
  BioBox bio(key.Text());
  key_ = OnlyRsa(PEM_read_bio_PUBKEY(bio.Get(), nullptr, NoPassphraseCallback, nullptr));
  if (!key_) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_RSA_PUBKEY failed: ")));
  }
}

RSACipher::RSACipher(const PrivateKey& key) {
  EnsureOpenSslAlgorithms();
  key_ = ReadPrivateKey(key.Text(), nullptr);
  if (!key_) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_RSAPrivateKey failed: ")));
  }
}

RSACipher::RSACipher(const PrivateKey& key, const SecureString& passphrase) {
  EnsureOpenSslAlgorithms();
  key_ = ReadPrivateKey(key.Text(), &passphrase);
  if (!key_) {
    ERR_clear_error();
    ORVIK_THROW(WrongCredentialsException());
  }
}

RSACipher::RSACipher(const std::string& modulus, const std::string& publicExponent,
                     const SecureString& privateExponent) {
  EnsureOpenSslAlgorithms();
  InitializeRSAParameters(modulus, publicExponent, privateExponent);
}

RSACipher::~RSACipher() = default;

void RSACipher::InitializeRSAParameters(const std::string& n, const std::string& e, const SecureString& d) {
  Bignum bnN(BN_bin2bn(Bytes(n.data()), boost::numeric_cast<int>(n.size()), nullptr));
  Bignum bnE(BN_bin2bn(Bytes(e.data()), boost::numeric_cast<int>(e.size()), nullptr));
  Bignum bnD;
  if (!d.empty()) {
    bnD.reset(BN_bin2bn(Bytes(d.data()), boost::numeric_cast<int>(d.size()), nullptr));
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!bnN || !bnE || (!d.empty() && !bnD) || !builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1 ||
      (bnD && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, bnD.get()) != 1)) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RSA_set0_key failed: ")));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  const int selection = bnD ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RSA_set0_key failed: ")));
  }
  key_.reset(key);
}

void RSACipher::VerifyPassphrase(const SecureString& passphrase, const std::string& pem) {
  EnsureOpenSslAlgorithms();
  RsaKeyPtr key = ReadPrivateKey(SecureString(pem.data(), pem.size()), &passphrase);
  if (!key) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_RSAPrivateKey failed: ")));
  }
}

std::string RSACipher::WritePublicKey() const {
  if (!key_) {
    ORVIK_THROW(CryptoException("Keypair is not set"));
  }
  BioBox bio;
  if (PEM_write_bio_PUBKEY(bio.Get(), key_.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_write_bio_RSA_PUBKEY failed: ")));
  }
  const MutableBuffer pem = bio.ReadAll();
  return std::string(pem.Data(), pem.Size());
}

std::string RSACipher::WritePrivateKey(const SecureString* passphrase) const {
  if (!key_) {
    ORVIK_THROW(CryptoException("Keypair is not set."));
  }
  BioBox bio;
  const int written =
      passphrase == nullptr
          ? PEM_write_bio_PKCS8PrivateKey(bio.Get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PKCS8PrivateKey(bio.Get(), key_.get(), EVP_aes_256_cbc(), passphrase->data(),
                                          boost::numeric_cast<int>(passphrase->size()), nullptr, nullptr);
  if (written != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_write_bio_PKCS8PrivateKey failed: ")));
  }
  // Read straight into the result, so an unprotected key is not left behind
  // in an intermediate buffer.
  std::string pem(BIO_ctrl_pending(bio.Get()), '\0');
  if (!pem.empty() &&
      BIO_read(bio.Get(), pem.data(), boost::numeric_cast<int>(pem.size())) != static_cast<int>(pem.size())) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BIO_read failed: ")));
  }
  return pem;
}

int RSACipher::GetRsaEncryptionPadding(RsaEncryptionPadding padding) {
  switch (padding) {
    case RsaEncryptionPadding::Pkcs1:
      return RSA_PKCS1_PADDING;
    case RsaEncryptionPadding::Oaep:
      return RSA_PKCS1_OAEP_PADDING;
  }
  ORVIK_THROW(AssertionFailedException("Unknown padding"), static_cast<int>(padding));
}

int RSACipher::GetRsaSigningPadding(RsaSigningPadding padding) {
  switch (padding) {
    case RsaSigningPadding::Pss:
      return RSA_PKCS1_PSS_PADDING;
  }
  ORVIK_THROW(AssertionFailedException("Unknown signing padding"), static_cast<int>(padding));
}

int RSACipher::GetKeySize() const { return EVP_PKEY_get_size(key_.get()); }

int RSACipher::GetCiphertextSize() const { return GetKeySize(); }

int RSACipher::GetSignatureSize() const { return GetKeySize(); }

int RSACipher::GetMaxBytesDecrypted(RsaEncryptionPadding padding) const {
  switch (padding) {
    case RsaEncryptionPadding::Pkcs1:
      return GetKeySize() - kPkcs1Overhead;
    case RsaEncryptionPadding::Oaep:
      return GetKeySize() - kOaepOverhead;
  }
  ORVIK_THROW(AssertionFailedException("Unknown padding"), static_cast<int>(padding));
}

MemRange RSACipher::PublicEncrypt(const BufferBase& plain, BasicMutableBuffer* cipher,
                                  RsaEncryptionPadding padding) const {
  if (plain.Size() > static_cast<uint64_t>(GetMaxBytesDecrypted(padding))) {
    ORVIK_THROW(CryptoException("Plaintext size too big."), plain.Size());
  }
  const size_t keySize = static_cast<size_t>(GetKeySize());
  if (cipher->Size() < keySize) {
    ORVIK_THROW(CryptoException("Ciphertext buffer is too small"), cipher->Size());
  }
  const int opensslPadding = GetRsaEncryptionPadding(padding);
  const size_t plainSize = boost::numeric_cast<int>(plain.Size());
  PkeyCtx ctx = NewKeyContext(key_.get(), "RSA_public_encrypt failed: ");
  size_t produced = cipher->Size();
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), opensslPadding) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), Bytes(cipher->Data()), &produced, Bytes(plain.Data()), plainSize) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RSA_public_encrypt failed: ")));
  }
  return MemRange(cipher->Data(), produced);
}

MemRange RSACipher::PrivateDecrypt(const BufferBase& cipher, BasicMutableBuffer* plain,
                                   RsaEncryptionPadding padding) const {
  const size_t keySize = static_cast<size_t>(GetKeySize());
  if (cipher.Size() > keySize) {
    ORVIK_THROW(CryptoException("Ciphertext size too big."), cipher.Size());
  }
  const int opensslPadding = GetRsaEncryptionPadding(padding);
  const size_t cipherSize = boost::numeric_cast<int>(cipher.Size());
  // OpenSSL is never handed less room than the largest plain text.
  if (plain->Size() < static_cast<uint64_t>(GetMaxBytesDecrypted(padding))) {
    ORVIK_THROW(CryptoException("Plaintext buffer is too small"), plain->Size());
  }
  PkeyCtx ctx = NewKeyContext(key_.get(), "RSA_private_decrypt failed: ");
  // OpenSSL wants a whole block of room; the block is wiped once the plain
  // text has been copied out.
  SecureString block(keySize, '\0');
  size_t produced = block.size();
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), opensslPadding) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), Bytes(block.data()), &produced, Bytes(cipher.Data()), cipherSize) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RSA_private_decrypt failed: ")));
  }
  if (produced > plain->Size()) {
    ORVIK_THROW(CryptoException("Plaintext buffer is too small"), plain->Size(), produced);
  }
  SafeMemcpy(plain->Data(), block.data(), produced);
  return MemRange(plain->Data(), produced);
}

MemRange RSACipher::Sign(const BufferBase& data, BasicMutableBuffer* signature, RsaSigningPadding padding) const {
  if (signature->Size() < static_cast<uint64_t>(GetSignatureSize())) {
    ORVIK_THROW(CryptoException("Ciphertext buffer is too small"), signature->Size());
  }
  const int opensslPadding = GetRsaSigningPadding(padding);
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by `md`
  if (!md || EVP_DigestSignInit(md.get(), &pkeyCtx, EVP_sha256(), nullptr, key_.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestSignInit failed: ")));
  }
  if (EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, opensslPadding) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_PKEY_CTX_set_rsa_padding failed: ")));
  }
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, RSA_PSS_SALTLEN_AUTO) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_PKEY_CTX_set_rsa_pss_saltlen failed: ")));
  }
  if (EVP_DigestSignUpdate(md.get(), data.Data(), data.Size()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestSignUpdate failed: ")));
  }
  size_t produced = signature->Size();
  if (EVP_DigestSignFinal(md.get(), Bytes(signature->Data()), &produced) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestSignFinal failed: ")));
  }
  return MemRange(signature->Data(), produced);
}

bool RSACipher::Verify(const BufferBase& data, const BufferBase& signature, RsaSigningPadding padding) const {
  const int opensslPadding = GetRsaSigningPadding(padding);
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pkeyCtx = nullptr;  // owned by `md`
  if (!md || EVP_DigestVerifyInit(md.get(), &pkeyCtx, EVP_sha256(), nullptr, key_.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestVerifyInit failed: ")));
  }
  if (EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, opensslPadding) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_PKEY_CTX_set_rsa_padding failed: ")));
  }
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, RSA_PSS_SALTLEN_AUTO) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_PKEY_CTX_set_rsa_pss_saltlen failed: ")));
  }
  if (EVP_DigestVerifyUpdate(md.get(), data.Data(), data.Size()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestVerifyUpdate failed: ")));
  }
  const int verdict = EVP_DigestVerifyFinal(md.get(), Bytes(signature.Data()), signature.Size());
  if (verdict == 1) {
    return true;
  }
  if (verdict == 0) {
    // A mismatch is an answer, not an error: nothing of it may linger in
    // the error queue.
    ERR_clear_error();
    return false;
  }
  ORVIK_THROW(CryptoException(OpenSslFailure("EVP_DigestVerifyFinal failed: ")));
}

SecureString ReadSecureStringFromStdin(int maxLength) {
  if (maxLength <= 0) {
    return SecureString();
  }
  SecureString text(static_cast<size_t>(maxLength), '\0');
  const int64_t read = Platform::ReadStandardInput(text.data(), maxLength);
  if (read <= 0 || read > maxLength) {
    return SecureString();
  }
  text.resize(static_cast<size_t>(read));
  if (text.back() == '\n') {
    text.pop_back();
  } else if (text.back() == '\x1a') {
    text.pop_back();
  }
  return text;
}
