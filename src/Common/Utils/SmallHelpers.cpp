#include "Common/Utils/SmallHelpers.h"

#include <algorithm>
#include <ostream>

#include <boost/asio/ip/host_name.hpp>
#include <openssl/evp.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

// ---- RecentUniqueList -------------------------------------------------------

bool RecentUniqueList::Contains(const std::string& text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

bool RecentUniqueList::Add(const std::string& text) {
  if (Contains(text)) {
    return false;
  }
  if (IsFull() && !texts_.empty()) {
    texts_.erase(texts_.begin());
  }
  texts_.push_back(text);
  return true;
}

// ---- Digests ----------------------------------------------------------------

namespace {

Digest Md5(MemRange range) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(range.Data(), range.Size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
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

std::string FormatHexBytes(const uint8_t* first, const uint8_t* end, bool upper_case, char separator) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  if (first == end) {
    return text;
  }
  text.reserve(static_cast<size_t>(end - first) * 3);
  for (const uint8_t* byte = first; byte != end; ++byte) {
    if (byte != first && separator != '\0') {
      text.push_back(separator);
    }
    text.push_back(digits[*byte >> 4]);
    text.push_back(digits[*byte & 0x0F]);
  }
  return text;
}

// ---- Host name and exception text -------------------------------------------

std::string GetHostName() {
  try {
    boost::system::error_code error;
    std::string name = boost::asio::ip::host_name(error);
    if (error) {
      return "unknown";
    }
    return name;
  } catch (...) {
    return "unknown";
  }
}

std::ostream& operator<<(std::ostream& stream, const std::exception& exception) {
  const char* text = exception.what();
  if (text == nullptr) {
    stream.setstate(std::ios_base::badbit);
    return stream;
  }
  return stream << text;
}
