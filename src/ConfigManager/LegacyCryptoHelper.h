// The protection of the fixed set of secret settings of kelsums of format
// version 2 and lower: object-storage credentials and the common
// configuration key, encrypted for the client with the user's crypto
// configuration or for the hub with the server's RSA key, chosen by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/SettingDefinition.h"

class RSACryptoBase;

namespace Config {

/// What the helper needs of the user's crypto configuration: the "stored
/// form" of a text under the kelsum key, one string holding the 12-byte
/// initialisation vector followed by the cipher text, and its inverse.
class LegacyUserCrypto {
 public:
  virtual ~LegacyUserCrypto() = default;
  virtual std::string EncryptToStoredForm(const std::string& plain) const = 0;
  virtual std::string DecryptStoredForm(const std::string& stored) const = 0;
};

/// What the helper needs of the server's crypto configuration: its RSA key
/// object and whether that key holds the private part.
class LegacyServerCrypto {
 public:
  virtual ~LegacyServerCrypto() = default;
  virtual const RSACryptoBase& GetRsaCrypto() const = 0;
  virtual bool HasPrivateKey() const = 0;
};

/// Immutable after construction; may be shared and used from any thread.
class LegacyCryptoHelper {
 public:
  enum class Kind : uint8_t {
    None = 0,
    Client = 1,  ///< with the user's crypto configuration
    Server = 2,  ///< with the server's RSA key
  };

  explicit LegacyCryptoHelper(KelsumVersion version) : version_(version) {}

  /// Client for "KelsumConfig" "accessKeyId" and "secretKey" and for
  /// "ConfigBootstrap" "commonConfigKey"; Server for "KelsumConfig"
  /// "serverAccessKeyId" and "serverSecretKey" and for "ConfigBootstrap"
  /// "serverCommonConfigKey" (exact names); None for every other setting and
  /// for every setting of a kelsum version above 2.
  Kind GetEncryptionKind(const SettingDefinition& definition) const;
  bool IsEncrypted(const SettingDefinition& definition) const;

  /// The cipher text of the value's text, or nothing when the setting is not
  /// legacy-encrypted. Throws AssertionFailedException "Missing client
  /// crypto" / "Missing server crypto" when the needed configuration is null.
  std::optional<std::string> TryEncrypt(const SettingDefinition& definition,
                                        const TupleElement& value, const LegacyUserCrypto* user,
                                        const LegacyServerCrypto* server) const;

  /// The plain text of the value's cipher text, or nothing when the setting
  /// is not legacy-encrypted or the text is empty. A value this side cannot
  /// decrypt (no user configuration; no server configuration or only its
  /// public key) reads as an empty text, never as its cipher text. Cipher
  /// errors pass to the caller.
  std::optional<std::string> TryDecrypt(const SettingDefinition& definition,
                                        const TupleElement& value, const LegacyUserCrypto* user,
                                        const LegacyServerCrypto* server) const;

 private:
  KelsumVersion version_;
};

}  // namespace Config
