// What the login tests share: hex texts, secrets from literals, and users
// with a password-protected RSA key as the principal management keeps them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACryptoHelper.h"
#include "Platform/SecureString.h"
#include "Session/Authentication/ServerAuthContext.h"

namespace AuthTest {

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xF]);
  }
  return hex;
}

inline SecureString Secure(const std::string& bytes) { return SecureString(bytes.data(), bytes.size()); }

inline boost::uuids::uuid Uuid(unsigned char last) {
  boost::uuids::uuid id{};
  id.data[15] = last;
  return id;
}

/// A principal with a fresh RSA key protected by `password`.
struct TestUser {
  LoginPrincipal principal;
  std::string protectedPrivateKey;
};

inline TestUser MakeUser(unsigned char idByte, const SecureString& password, const std::string& name) {
  const std::unique_ptr<RSACryptoHelper> key = CreateRSACryptoHelperWithNewKey(KelsumVersion::Default);
  auto [publicKey, privateKey] = key->ExportKeyPairProtected(password);
  TestUser user;
  user.principal.id = Uuid(idByte);
  user.principal.keys.publicKey = publicKey;
  user.principal.keys.protectedPrivateKey = privateKey;
  user.principal.name = name;
  user.principal.data = std::string("\x01\x00\x02", 3);
  user.protectedPrivateKey = std::move(privateKey);
  return user;
}

}  // namespace AuthTest
