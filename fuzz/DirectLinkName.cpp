// fuzz-links: Common Platform Crypto
// fuzz-sources: src/FileSystem/Client/Helpers/DirectLinkName.cpp
// Feeds outside text to the reader of a direct link's tail (a link comes back
// from a browser or another program, altered or made up) under a fixed key.
// A tail either decodes to at least an IV's 12 bytes and opens to a name of
// exactly the remaining length, or is refused with the reader's own
// exception; and the same bytes taken as a name come back whole from the
// tail sealed for them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Client/Helpers/DirectLinkName.h"
#include "FuzzCheck.h"
#include "Platform/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AESCrypto crypto;
  static const SecureString key(32, 'k');
  const std::string text(reinterpret_cast<const char*>(data), size);

  const size_t decoded = Base64UrlDecode(text).size();
  try {
    const std::string name = OpenDirectLinkName(crypto, key, text);
    Check(decoded >= 12);
    Check(name.size() == decoded - 12);
  } catch (const InvalidArgumentException&) {
    Check(decoded < 12);
  }

  const std::string tail = SealDirectLinkName(crypto, key, text);
  Check(Base64UrlDecode(tail).size() == 12 + text.size());
  Check(OpenDirectLinkName(crypto, key, tail) == text);
  return 0;
}
