#include "ConfigManager/CommonConfigKeyHelper.h"

#include "Actors/CallAsync.h"
#include "Common/Buffers/Buffer.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"

namespace Config {

namespace {

// Awaited calls fail outside a resumable actor before anything is sent; a
// missing manager fails after that check, never as a null dereference.
void RequireManager(const ActorRef& manager) {
  CurrentActor();
  if (manager == nullptr) {
    ORVIK_THROW(InvalidArgumentException("No configuration manager to call"));
  }
}

constexpr const char* kBootstrapTarget = "ConfigBootstrap";
constexpr const char* kClientKeyName = "commonConfigKey";
constexpr const char* kServerKeyName = "serverCommonConfigKey";
constexpr uint8_t kBootstrapCategory = 2;

SettingDefinition BootstrapDefinition(const std::string& name, const std::string& description,
                                      SettingDefinition::Encryption encryption) {
  return SettingDefinition(kBootstrapTarget, name, TupleElement(std::string()), SettingDefinition::Effect::Immediate,
                           SettingDefinition::Edit::No, kBootstrapCategory, encryption, SettingDefinition::kGlobal,
                           description, "", {}, {}, {});
}

SettingDefinitionList MakeBootstrapDefinitions(SettingDefinition::Encryption clientKind,
                                               SettingDefinition::Encryption serverKind) {
  return {BootstrapDefinition(kClientKeyName, "ConfigManager crypto key, client side encrypted", clientKind),
          BootstrapDefinition(kServerKeyName, "ConfigManager crypto key, server side encrypted", serverKind)};
}

Logger& RootLogger() { return LoggingSystem::Instance(); }

}  // namespace

const SettingDefinitionList& BootstrapDefinitions() {
  static const SettingDefinitionList definitions =
      MakeBootstrapDefinitions(SettingDefinition::Encryption::Client, SettingDefinition::Encryption::Hidden);
  return definitions;
}

const SettingDefinitionList& PlainBootstrapDefinitions() {
  static const SettingDefinitionList definitions =
      MakeBootstrapDefinitions(SettingDefinition::Encryption::None, SettingDefinition::Encryption::None);
  return definitions;
}

CommonConfigKeyHelper::CommonConfigKeyHelper() = default;

CommonConfigKeyHelper::~CommonConfigKeyHelper() = default;

void CommonConfigKeyHelper::CheckCommonConfigKey() const {
  if (key_ == nullptr) {
    ORVIK_THROW(InvalidStateException("Common config key is missing!"));
  }
}

bool CommonConfigKeyHelper::HasCommonConfigKey() const { return key_ != nullptr; }

bool CommonConfigKeyHelper::IsEncryptionEnabled() const {
  CheckCommonConfigKey();
  return !key_->empty();
}

void CommonConfigKeyHelper::SetCommonConfigKey(const SecureString& offered) {
  ORVIK_LOG_NOTICE(RootLogger(), "Setting common config key");
  if (key_ == nullptr) {
    key_ = std::make_unique<SecureString>(offered);
    return;
  }
  ORVIK_LOG_WARNING(RootLogger(), "Common config key already exists");
  if (*key_ == offered) {
    return;
  }
  ORVIK_LOG_ERROR(RootLogger(), "Cannot change common config key!");
  ORVIK_THROW(InvalidArgumentException("Unexpected change of existing common config key"));
}

bool CommonConfigKeyHelper::LoadCommonConfigKey(const ActorRef& manager) {
  if (key_ != nullptr) {
    return true;
  }
  RequireManager(manager);
  Setting stored;
  const bool found =
      AwaitCallInCurrentActor(manager, &ConfigManagerBase::GetSetting, std::string(kBootstrapTarget),
                              std::string(kClientKeyName), ConfigManagerBase::GetSettingScope::GlobalOnly, &stored);
  if (!found) {
    ORVIK_LOG_WARNING(RootLogger(), "Failed to load common config key");
    return false;
  }
  const TupleElement value = stored.value.Get(0);
  // Anything but text would read as an empty key, which switches encryption
  // off for every later value.
  if (value.GetType() != TupleElementType::String && value.GetType() != TupleElementType::MemRange) {
    ORVIK_THROW(InvalidStateException("The stored common config key is not a text"));
  }
  const MemRange bytes = value.GetMemRange();
  SetCommonConfigKey(SecureString(bytes.Data(), bytes.Size()));
  ORVIK_LOG_INFO(RootLogger(), "Loaded common config key");
  return true;
}

void CommonConfigKeyHelper::GenerateCommonConfigKey(const ActorRef& manager) {
  RequireManager(manager);
  auto generated = std::make_unique<SecureString>(AESCipher::GenerateKey());
  // The settings travel as plain strings through the manager, which encrypts
  // each copy before it is stored; they go out of scope right after.
  std::string keyBytes(generated->data(), generated->size());
  const ScopedAction wipe([&keyBytes] { PlatformInternal::CleanseMemory(keyBytes.data(), keyBytes.size()); });
  SettingList settings = {Setting(JoinTargetAndName(kBootstrapTarget, kClientKeyName), keyBytes),
                          Setting(JoinTargetAndName(kBootstrapTarget, kServerKeyName), keyBytes)};
  AwaitCallInCurrentActor(manager, &ConfigManagerBase::SetGlobalConfig, std::move(settings));
  key_ = std::move(generated);
}

std::string CommonConfigKeyHelper::Encrypt(const std::string& plain, std::string* iv) const {
  CheckCommonConfigKey();
  if (key_->empty()) {
    return plain;
  }
  std::string fresh = ivGenerator_.Generate();
  std::string cipherText = EncryptBytes(plain, fresh);
  *iv = std::move(fresh);
  return cipherText;
}

std::string CommonConfigKeyHelper::EncryptWithIv(const std::string& plain, const std::string& iv) const {
  CheckCommonConfigKey();
  if (key_->empty()) {
    return plain;
  }
  return EncryptBytes(plain, iv.empty() ? ivGenerator_.Generate() : iv);
}

std::string CommonConfigKeyHelper::Decrypt(const std::string& cipherText, const std::string& iv) const {
  CheckCommonConfigKey();
  if (key_->empty()) {
    return cipherText;
  }
  std::string plain(cipherText.size(), '\0');
  if (!cipherText.empty()) {
    BasicMutableBuffer output(plain.data(), plain.size());
    cipher_.DecryptUnauthenticated(Buffer(cipherText.data(), cipherText.size()), &output, *key_, iv);
  }
  return plain;
}

std::string CommonConfigKeyHelper::EncryptBytes(const std::string& plain, const std::string& iv) const {
  std::string cipherText(plain.size(), '\0');
  if (!plain.empty()) {
    BasicMutableBuffer output(cipherText.data(), cipherText.size());
    cipher_.Encrypt(Buffer(plain.data(), plain.size()), &output, *key_, iv);
  }
  return cipherText;
}

}  // namespace Config
