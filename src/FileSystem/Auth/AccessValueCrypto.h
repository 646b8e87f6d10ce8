// The sealing of access-entry values: the plain value is encrypted with the
// principal's RSA public key, so that only a holder of the principal's
// private key reads the share's name, keys and permissions.
#pragma once

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

class RSACryptoBase;

namespace Auth {

/// The stored form of a plain value.
Tuple EncryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& plain);
/// The plain value of a stored one; CryptoException when the key does not
/// open it, or when what it opens is no entry value that can be read
/// (AccessKvHelper::IsEntryValue): anybody may seal a value for a principal.
Tuple DecryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& stored);
/// DecryptAccessValue of the entry under `key`; a CryptoException is first
/// logged at warning level with "Failed to decrypt share with key: " and the
/// key's text, then passed on.
Tuple DecryptEntryValue(const ConstTuple& key, const RSACryptoBase& crypto, const ConstTuple& stored);

}  // namespace Auth
