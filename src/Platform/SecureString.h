// A string type for keys, pass phrases and decrypted secrets: every byte it
// ever held is zeroed before its memory is given back.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace PlatformInternal {

// Zeroes memory through a call the optimiser cannot remove (OPENSSL_cleanse);
// kept out of line so no OpenSSL header reaches users of SecureString.
void CleanseMemory(void* data, std::size_t length) noexcept;

}  // namespace PlatformInternal

// Allocator that zeroes each block before freeing it. Stateless: all
// instances compare equal, so containers may swap and move storage freely.
template <typename T>
class SecureAllocator {
 public:
  using value_type = T;

  SecureAllocator() noexcept = default;
  template <typename U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }

  void deallocate(T* data, std::size_t count) noexcept {
    PlatformInternal::CleanseMemory(data, count * sizeof(T));
    std::allocator<T>().deallocate(data, count);
  }

  template <typename U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBasicString = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

// The standard string over SecureAllocator, plus one thing the allocator
// cannot do alone: a short text lives inside the string object itself (the
// small-string buffer) and never reaches the allocator, so the destructor
// zeroes that buffer too. It converts to and from SecureBasicString, which
// is what the standard operations (substr, operator+) return.
class SecureString : public SecureBasicString {
 public:
  using SecureBasicString::SecureBasicString;

  SecureString() noexcept = default;
  SecureString(const SecureString&) = default;
  SecureString(SecureString&&) noexcept = default;
  SecureString(const SecureBasicString& other) : SecureBasicString(other) {}
  SecureString(SecureBasicString&& other) noexcept : SecureBasicString(std::move(other)) {}
  SecureString& operator=(const SecureString&) = default;
  SecureString& operator=(SecureString&&) noexcept = default;
  using SecureBasicString::operator=;

  ~SecureString() { Wipe(); }

  // Zeroes the contents and every byte of storage, leaving an empty string.
  void Wipe() noexcept;
};
