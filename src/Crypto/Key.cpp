#include "Crypto/Key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/BioBox.h"
#include "Crypto/OpenSslSupport.h"

EvpPkeyPtr::Unique ReadRSAPublicKey(const std::string& pem) {
  BioBox bio(pem);
  EvpPkeyPtr::Unique key(PEM_read_bio_PUBKEY(bio.Get(), nullptr, NoPassphraseCallback, nullptr));
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_RSA_PUBKEY failed: ")));
  }
  return key;
}

bool KeysEqual(const evp_pkey_st* first, const evp_pkey_st* second) { return EVP_PKEY_eq(first, second) == 1; }
