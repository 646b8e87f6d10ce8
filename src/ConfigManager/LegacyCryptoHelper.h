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

class ServerCryptoConfig;
class UserCryptoConfig;

namespace Config {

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
  std::optional<std::string> TryEncrypt(const SettingDefinition& definition, const TupleElement& value,
                                        const UserCryptoConfig* user, const ServerCryptoConfig* server) const;

  /// The plain text of the value's cipher text, or nothing when the setting
  /// is not legacy-encrypted or the text is empty. A value this side cannot
  /// decrypt (no user configuration; no server configuration or only its
  /// public key) reads as an empty text, never as its cipher text. Cipher
  /// errors pass to the caller.
  std::optional<std::string> TryDecrypt(const SettingDefinition& definition, const TupleElement& value,
                                        const UserCryptoConfig* user, const ServerCryptoConfig* server) const;

 private:
  KelsumVersion version_;
};

}  // namespace Config
