// The tail of a direct link: the entry's name sealed under the user's key,
// so that only the link's own user can read which name it stands for, in a
// form that travels inside an address. Layout before the encoding: the 12
// bytes of a fresh IV, then the name's bytes encrypted with AES-256-GCM, as
// many as the name has (no tag); the whole is Base64 with the URL-safe
// alphabet and no padding.
#pragma once

#include <string>

#include "Platform/SecureString.h"

class AESCryptoBase;

/// A fresh IV for every call, so two tails of one name differ.
std::string SealDirectLinkName(const AESCryptoBase& crypto, const SecureString& key, const std::string& name);

/// The name a tail seals. A tail that decodes to fewer than 12 bytes raises
/// InvalidArgumentException before anything is decrypted; a tail sealed
/// under another key yields another name, not an error (nothing
/// authenticates it).
std::string OpenDirectLinkName(const AESCryptoBase& crypto, const SecureString& key, const std::string& tail);
