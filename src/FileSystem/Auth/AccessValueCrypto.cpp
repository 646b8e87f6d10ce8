#include "FileSystem/Auth/AccessValueCrypto.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/AccessKvHelper.h"

namespace Auth {

Tuple EncryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& plain) {
  return EncryptToTuple(crypto, plain);
}

Tuple DecryptAccessValue(const RSACryptoBase& crypto, const ConstTuple& stored) {
  Tuple plain = DecryptFromTuple(crypto, stored);
  if (!AccessKvHelper::IsEntryValue(plain)) {
    ORVIK_THROW(CryptoException("Invalid access entry value"));
  }
  return plain;
}

Tuple DecryptEntryValue(const ConstTuple& key, const RSACryptoBase& crypto, const ConstTuple& stored) {
  static const Logger logger("AccessManager");
  try {
    return DecryptAccessValue(crypto, stored);
  } catch (const CryptoException&) {
    // The key names principal and directory only: no secret in the line.
    ORVIK_LOG_WARNING(logger, "Failed to decrypt share with key: " << key.ToString());
    throw;
  }
}

}  // namespace Auth
