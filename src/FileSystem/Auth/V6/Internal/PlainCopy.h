// A plain copy of a secret for the crypto calls that take only a plain
// string, zeroed when the call's expression ends.
#pragma once

#include <string>
#include <utility>

#include "Platform/SecretTaking.h"
#include "Platform/SecureString.h"

namespace Auth::V6::Internal {

class PlainCopy {
 public:
  explicit PlainCopy(const SecureString& secret) : text_(secret.data(), secret.size()) {}
  ~PlainCopy() { static_cast<void>(TakeSecret(std::move(text_))); }
  PlainCopy(const PlainCopy&) = delete;
  PlainCopy& operator=(const PlainCopy&) = delete;

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace Auth::V6::Internal
