#include "Crypto/OpenSslSupport.h"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace OpenSSLDeleters {

void Bio::operator()(bio_st* bio) const noexcept { BIO_free(bio); }
void EvpPkey::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }
void X509::operator()(x509_st* certificate) const noexcept { X509_free(certificate); }
void X509Name::operator()(X509_name_st* name) const noexcept { X509_NAME_free(name); }

}  // namespace OpenSSLDeleters

namespace {

bool LoadErrorStrings() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return true;
}

}  // namespace

std::string GetOpenSslError() {
  [[maybe_unused]] static const bool loaded = LoadErrorStrings();
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

std::string OpenSslFailure(const std::string& prefix) {
  std::string message = prefix + GetOpenSslError();
  ERR_clear_error();
  return message;
}

void EnsureOpenSslAlgorithms() {
  if (EVP_get_cipherbyname("aes-256-cbc") == nullptr) {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  }
}

int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  if (buffer == nullptr || size <= 0 || userData == nullptr) {
    return 0;
  }
  const char* passphrase = static_cast<const char*>(userData);
  const size_t length = std::min(std::strlen(passphrase), static_cast<size_t>(size));
  std::memcpy(buffer, passphrase, length);
  return static_cast<int>(length);
}

int NoPassphraseCallback(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user_data*/) { return -1; }

std::string X509ErrorText(int code) { return X509_verify_cert_error_string(code); }
