#include "ObjectLayout/ObjectLayoutSupport.h"

#include <openssl/evp.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"

namespace ObjectLayout {

SerializationContext::SerializationContext(KelsumVersion version)
    : kelsumVersion(version),
      layoutVersion(version > KelsumVersion::V7 ? ObjectLayoutVersion::V3 : ObjectLayoutVersion::V2) {}

SerializationContext SerializationContext::CreateCurrent() {
  return SerializationContext(GetKelsumContext().GetKelsumVersion());
}

KeyStackVersion GetKeyStackVersion(KelsumVersion kelsumVersion, ObjectLayoutVersion layoutVersion) {
  switch (layoutVersion) {
    case ObjectLayoutVersion::V2:
      return kelsumVersion == KelsumVersion::V7 ? KeyStackV3 : KeyStackV2;
    case ObjectLayoutVersion::V3:
      return KeyStackV3;
    default:
      return KeyStackUnknown;
  }
}

uint8_t* CalculateMD5(const void* data, uint64_t size, uint8_t (&digest)[16]) {
  unsigned int length = 0;
  // An empty input may come with a null pointer, which the digest must not
  // be handed.
  static const char kNothing = 0;
  if (EVP_Digest(size == 0 ? &kNothing : data, size, digest, &length, EVP_md5(), nullptr) != 1 ||
      length != sizeof(digest)) {
    ORVIK_THROW(CryptoException("MD5 digest failed"));
  }
  return digest;
}

}  // namespace ObjectLayout
