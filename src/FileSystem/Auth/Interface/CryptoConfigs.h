// The crypto configurations of the user session as their users reach them
// (the configuration manager among them): the user's key (client-side
// encryption of stored values) and the server's RSA key (values only the hub
// may read). The user session implements them; the configuration manager
// only holds them and hands them to its legacy crypto helper.
#pragma once

#include <string>

class RSACryptoBase;

/// The user's crypto configuration: AES under the kelsum key of the user.
class UserCryptoConfig {
 public:
  virtual ~UserCryptoConfig() = default;
  /// The "stored form" of a text under the kelsum key: one string holding
  /// the 12-byte initialisation vector followed by the cipher text.
  virtual std::string EncryptToStoredForm(const std::string& plain) const = 0;
  /// The inverse of EncryptToStoredForm.
  virtual std::string DecryptStoredForm(const std::string& stored) const = 0;
};

/// The server's crypto configuration: the hub's RSA key, on a client its
/// public part only.
class ServerCryptoConfig {
 public:
  virtual ~ServerCryptoConfig() = default;
  virtual const RSACryptoBase& GetRsaCrypto() const = 0;
  /// Whether the key holds its private part.
  virtual bool HasPrivateKey() const = 0;
};
