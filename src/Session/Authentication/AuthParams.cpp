#include "Session/Authentication/AuthParams.h"

namespace {

void AppendWithLength(std::string& message, const std::string& value) {
  const auto length = static_cast<uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  message += value;
}

}  // namespace

std::string RaviProofMessage(const std::string& login, const std::string& clientNonce, const std::string& nonce) {
  // The label's terminating zero is part of it, so that it is the prefix of
  // no longer label.
  static const std::string kLabel("kelsum hub login RAVI proof v1", 31);
  std::string message = kLabel;
  AppendWithLength(message, login);
  AppendWithLength(message, clientNonce);
  AppendWithLength(message, nonce);
  return message;
}
