// Secrets that a library or a lower layer hands back in a plain string (JSON
// values, RSA plain texts, Base64 decodings) are taken into a SecureString
// at once, and the plain bytes are zeroed.
#pragma once

#include <string>

#include "Platform/SecureString.h"

/// A SecureString holding `plain`'s bytes; `plain` keeps its size, every
/// byte of it zero.
SecureString TakeSecret(std::string&& plain);

/// The reverse, for a library that takes a secret only in a plain string: a
/// plain copy of `secret` that lives as long as this object and is zeroed
/// when it goes. Not copyable.
class PlainSecretCopy {
 public:
  explicit PlainSecretCopy(const SecureString& secret) : text_(secret.data(), secret.size()) {}
  ~PlainSecretCopy() { PlatformInternal::CleanseMemory(text_.data(), text_.size()); }
  PlainSecretCopy(const PlainSecretCopy&) = delete;
  PlainSecretCopy& operator=(const PlainSecretCopy&) = delete;

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
