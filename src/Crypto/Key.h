// Reading RSA public keys into OpenSSL keys, and comparing keys.
#pragma once

#include <string>

#include "Crypto/OpenSSLPtr.h"

/// The RSA public key of a PEM SubjectPublicKeyInfo text as an OpenSSL key.
/// "PEM_read_bio_RSA_PUBKEY failed: ..." (CryptoException) when the text
/// holds no RSA public key.
EvpPkeyPtr::Unique ReadRSAPublicKey(const std::string& pem);

/// Whether the two keys are the same key.
bool KeysEqual(const evp_pkey_st* first, const evp_pkey_st* second);
