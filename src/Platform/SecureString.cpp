#include "Platform/SecureString.h"

#include <openssl/crypto.h>

namespace PlatformInternal {

void CleanseMemory(void* data, std::size_t length) noexcept {
  if (data != nullptr && length != 0) {
    OPENSSL_cleanse(data, length);
  }
}

}  // namespace PlatformInternal

void SecureString::Wipe() noexcept {
  const char* const contents = data();
  const auto* const self = reinterpret_cast<const char*>(this);
  const bool inSmallBuffer = contents >= self && contents < self + sizeof(*this);
  PlatformInternal::CleanseMemory(data(), capacity() + 1);
  clear();
  // A string in its small buffer has no other bytes to zero: one pass
  // covers it. That is every moved-from string, which most wipes are.
  if (inSmallBuffer) {
    return;
  }
  // Dropping the heap block (zeroed by the allocator) moves the string back
  // into its small buffer; bytes left there from before it grew are then
  // inside capacity() and are zeroed below.
  try {
    shrink_to_fit();
  } catch (...) {
    // shrink_to_fit of an empty string never allocates; nothing to do.
  }
  PlatformInternal::CleanseMemory(data(), capacity() + 1);
}
