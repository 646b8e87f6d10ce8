#include "ConfigManager/LegacyCryptoHelper.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

namespace {

constexpr KelsumVersion kLastLegacyVersion{2};

}  // namespace

LegacyCryptoHelper::Kind LegacyCryptoHelper::GetEncryptionKind(const SettingDefinition& definition) const {
  const std::string& target = definition.target;
  const std::string& name = definition.name;
  if (target == "KelsumConfig") {
    if (version_ > kLastLegacyVersion) {
      return Kind::None;
    }
    if (name == "accessKeyId" || name == "secretKey") {
      return Kind::Client;
    }
    if (name == "serverAccessKeyId" || name == "serverSecretKey") {
      return Kind::Server;
    }
  } else if (target == "ConfigBootstrap") {
    if (version_ > kLastLegacyVersion) {
      return Kind::None;
    }
    if (name == "commonConfigKey") {
      return Kind::Client;
    }
    if (name == "serverCommonConfigKey") {
      return Kind::Server;
    }
  }
  return Kind::None;
}

bool LegacyCryptoHelper::IsEncrypted(const SettingDefinition& definition) const {
  return GetEncryptionKind(definition) != Kind::None;
}

std::optional<std::string> LegacyCryptoHelper::TryEncrypt(const SettingDefinition& definition,
                                                          const TupleElement& value, const UserCryptoConfig* user,
                                                          const ServerCryptoConfig* server) const {
  switch (GetEncryptionKind(definition)) {
    case Kind::Client:
      if (user == nullptr) {
        ORVIK_THROW(AssertionFailedException("Missing client crypto"));
      }
      return user->EncryptToStoredForm(value.TextAsString());
    case Kind::Server:
      if (server == nullptr) {
        ORVIK_THROW(AssertionFailedException("Missing server crypto"));
      }
      return server->GetRsaCrypto().Encrypt(value.TextAsString());
    case Kind::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> LegacyCryptoHelper::TryDecrypt(const SettingDefinition& definition,
                                                          const TupleElement& value, const UserCryptoConfig* user,
                                                          const ServerCryptoConfig* server) const {
  const Kind kind = GetEncryptionKind(definition);
  if (kind == Kind::None) {
    return std::nullopt;
  }
  const std::string cipher = value.TextAsString();
  if (cipher.empty()) {
    return std::nullopt;
  }
  if (kind == Kind::Client) {
    return user != nullptr ? user->DecryptStoredForm(cipher) : std::string();
  }
  if (server != nullptr && server->HasPrivateKey()) {
    return server->GetRsaCrypto().Decrypt(cipher);
  }
  return std::string();
}

}  // namespace Config
