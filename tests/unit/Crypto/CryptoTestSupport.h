// Small helpers shared by the cryptography tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "ThrownBy.h"
#include "Platform/SecureString.h"

namespace CryptoTest {

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xF]);
  }
  return hex;
}

inline SecureString Secure(const std::string& bytes) { return SecureString(bytes.data(), bytes.size()); }

}  // namespace CryptoTest
