#include "Common/Utils/Md5Digest.h"

#include <openssl/evp.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"

namespace {

// EVP_Digest looks the algorithm up and builds a context on every call,
// which costs more than digesting a short key; a store's checksum digests
// every key and value it writes. So the algorithm is fetched once per
// process and every thread keeps one context.
const EVP_MD* Md5Algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return algorithm;
}

class Md5Context {
 public:
  Md5Context() : context_(EVP_MD_CTX_new()) {}
  ~Md5Context() { EVP_MD_CTX_free(context_); }
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  EVP_MD_CTX* Get() const { return context_; }

 private:
  EVP_MD_CTX* context_;
};

Digest Md5(MemRange range) {
  thread_local Md5Context context;
  const EVP_MD* algorithm = Md5Algorithm();
  Digest digest{};
  unsigned int length = 0;
  if (context.Get() == nullptr || algorithm == nullptr ||
      EVP_DigestInit_ex2(context.Get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.Get(), range.Data(), range.Size()) != 1 ||
      EVP_DigestFinal_ex(context.Get(), digest.data(), &length) != 1 || length != digest.size()) {
    // A digest of garbage would be passed on as a valid hash.
    ORVIK_THROW(CryptoException("MD5 digest failed."));
  }
  return digest;
}

}  // namespace

void XorDigestInto(MemRange range, Digest& accumulator) {
  const Digest digest = Md5(range);
  for (size_t i = 0; i < digest.size(); ++i) {
    accumulator[i] ^= digest[i];
  }
}

std::string DigestText(MemRange range) {
  return FormatDigest(Md5(range));
}

std::string FormatDigest(const Digest& digest) {
  return FormatHexBytes(digest.data(), digest.data() + digest.size(), true, '-');
}
