#include "Crypto/IVGenerator.h"

#include <cstring>

#include <openssl/rand.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"

namespace {

template <typename T>
T RandomValue() {
  unsigned char bytes[sizeof(T)];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("RAND_bytes failed: ")));
  }
  T value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

IVGenerator::IVGenerator() : randomPart_(GenerateRandomPart()), counter_(RandomValue<uint64_t>()) {}

uint32_t IVGenerator::GenerateRandomPart() { return RandomValue<uint32_t>(); }

std::string IVGenerator::Generate() {
  const uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string iv(12, '\0');
  for (int i = 0; i < 8; ++i) {
    iv[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  }
  // The random part goes in as the bytes lay in memory when it was drawn.
  std::memcpy(iv.data() + 8, &randomPart_, sizeof(randomPart_));
  return iv;
}
