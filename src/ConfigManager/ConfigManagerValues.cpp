// Protected setting values: the legacy protection, encryption with the
// common configuration key (created on first need), the placeholder of
// hidden values and the log text that never shows protected values.
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/Internal/RunThenRelease.h"
#include "ConfigManager/LegacyCryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

namespace {

constexpr const char* kPlaceholder = "<encrypted>";
constexpr size_t kMaxStringElementBytes = 0xFFFF;

// A stored tuple comes from the replicated metadata store: it is walked
// only once its bytes are known to form one, of any number of elements.
Tuple CheckedValueTuple(Tuple value) {
  if (!value.IsWellFormed() || value.Size() == 0) {
    ORVIK_THROW(InvalidArgumentException("Malformed setting value"));
  }
  return value;
}

}  // namespace

Tuple ConfigManager::MakeProtectedValue(const std::string& cipher, const std::string& iv) {
  // A string element holds at most 65535 bytes; a longer cipher text would
  // be cut short and the value lost.
  if (cipher.size() > kMaxStringElementBytes) {
    ORVIK_THROW(InvalidArgumentException("Setting value too large to protect"), cipher.size());
  }
  return ConfigKeyValueHelper::MakeStringListTuple({cipher, iv});
}

Tuple ConfigManager::EncryptWithCommonKey(const Tuple& value) const {
  const std::string plain(value.Data(), value.DataSize());
  std::string iv;
  const std::string cipher = commonConfigKeyHelper_.Encrypt(plain, &iv);
  return MakeProtectedValue(cipher, iv);
}

Tuple ConfigManager::DecryptWithCommonKey(const Tuple& stored) const {
  const std::string cipher = stored.Get(0).TextAsString();
  const std::string iv = stored.Get(1).TextAsString();
  const std::string plain = commonConfigKeyHelper_.Decrypt(cipher, iv);
  return CheckedValueTuple(Tuple(ConstTuple(plain)));
}

Tuple ConfigManager::DecryptValue(Encryption kind, const Tuple& stored) const {
  if (kind == Encryption::Common) {
    return DecryptWithCommonKey(CheckedValueTuple(stored));
  }
  return stored;
}

bool ConfigManager::MaskHiddenValue(const SettingDefinition& definition, const DeserializeFunction& func,
                                    bool allowServerSide) const {
  if (definition.encryption != Encryption::Hidden || (IsServerSide() && allowServerSide)) {
    return false;
  }
  const Tuple placeholder = MakeTuple(kPlaceholder);
  func(definition, placeholder.Get(0));
  return true;
}

Tuple ConfigManager::SerializeLegacyValue(const SettingDefinition& definition, const Setting& setting) const {
  if (legacyCrypto_ != nullptr) {
    std::optional<std::string> cipher =
        legacyCrypto_->TryEncrypt(definition, setting.GetValue(), userCrypto_.get(), serverCrypto_.get());
    if (cipher) {
      return MakeTuple(*cipher);
    }
  }
  Tuple value;
  value.Append(setting.GetValue());
  return value;
}

ConfigManager::DeserializeFunction ConfigManager::DeserializeSettingFunc(Setting* out) const {
  return [this, out](const SettingDefinition& definition, const TupleElement& element) {
    std::string plain;
    TupleElement value = element;
    if (legacyCrypto_ != nullptr) {
      std::optional<std::string> decrypted =
          legacyCrypto_->TryDecrypt(definition, element, userCrypto_.get(), serverCrypto_.get());
      if (decrypted) {
        plain = std::move(*decrypted);
        value = TupleElement(plain);
      }
    }
    *out = Setting::Deserialize(definition.target, definition.name, value);
  };
}

ConfigManager::DeserializeFunction ConfigManager::DeserializeExtendedSettingFunc(ExtendedSetting::Scope scope,
                                                                                 ExtendedSetting* out) const {
  return [this, scope, out](const SettingDefinition& definition, const TupleElement& element) {
    std::string plain;
    TupleElement value = element;
    if (legacyCrypto_ != nullptr) {
      std::optional<std::string> decrypted =
          legacyCrypto_->TryDecrypt(definition, element, userCrypto_.get(), serverCrypto_.get());
      if (decrypted) {
        plain = std::move(*decrypted);
        value = TupleElement(plain);
      }
    }
    *out = ExtendedSetting::Deserialize(definition.target, definition.name, value, scope);
  };
}

std::string ConfigManager::SettingsToLogText(const SettingList& settings) const {
  const LegacyCryptoHelper legacy(kelsumVersion_);
  std::string text = "[";
  for (const Setting& setting : settings) {
    if (text.size() > 1) {
      text += ", ";
    }
    const SettingDefinition& definition = builder_->GetDefinition(setting.GetFullName());
    // Server values are as secret as the other protected kinds, so they are
    // masked too.
    const bool masked = definition.encryption != Encryption::None || legacy.IsEncrypted(definition);
    text += setting.GetFullName();
    text += ": ";
    text += masked ? std::string(kPlaceholder) : Setting::ToString(setting.value);
  }
  text += "]";
  return text;
}

Tuple ConfigManager::SerializeValue(Encryption kind, const SettingDefinition& definition, const Setting& setting) {
  return EncryptValue(kind, SerializeLegacyValue(definition, setting));
}

Tuple ConfigManager::EncryptValue(Encryption kind, const Tuple& value) {
  if (kind != Encryption::Common) {
    return value;
  }
  if (!commonConfigKeyHelper_.HasCommonConfigKey()) {
    // One creation at a time: a second change that needs the key while the
    // first creates it waits and then uses the same key, instead of making
    // (and storing over the first) a key of its own.
    const MutexLock lock(commonKeyCreation_);
    if (!commonConfigKeyHelper_.HasCommonConfigKey()) {
      CreateCommonConfigKey();
    }
  }
  return EncryptWithCommonKey(value);
}

void ConfigManager::CreateCommonConfigKey() {
  ORVIK_LOG_NOTICE(logger_, "Creating common config key...");
  LockCommonConfigKey();
  ConfigManagerInternal::RunThenRelease(
      logger_,
      [this] {
        const ActorRef self = GetSelf().lock();
        if (commonConfigKeyHelper_.LoadCommonConfigKey(self)) {
          ORVIK_LOG_WARNING(logger_, "Common config key created by another node!");
          return;
        }
        std::string failure;
        try {
          commonConfigKeyHelper_.GenerateCommonConfigKey(self);
          ORVIK_LOG_NOTICE(logger_, "Created common config key");
        } catch (const std::exception& e) {
          failure = GetOriginalExceptionMessage(e);
        }
        if (!failure.empty()) {
          ORVIK_LOG_ERROR(logger_, "Failed to create common config key: " << failure);
        }
      },
      [this] { UnlockCommonConfigKey(); });
}

}  // namespace Config
