// The configuration manager's state, start and stop, and its definitions.
#include "ConfigManager/ConfigManager.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/FileSystemConfig.h"
#include "ConfigManager/LegacyCryptoHelper.h"
#include "ConfigManager/LegacySettingsHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

namespace {

// Kelsums up to this format version protect the two copies of the common
// configuration key with the legacy crypto helper instead of their kind.
constexpr KelsumVersion kLastPlainBootstrapVersion{2};

}  // namespace

KeyStoreConfigUtils::~KeyStoreConfigUtils() = default;
SettingsUtils::~SettingsUtils() = default;

ConfigManager::ConfigManager(ConfigManagerParams params)
    : logger_("ConfigManager"),
      metaStore_(std::move(params.metaStore)),
      keyRangeLocking_(std::move(params.keyRangeLocking)),
      synchronizer_(std::move(params.synchronizer)),
      nodeId_(params.nodeId),
      kelsumUuid_(params.kelsumUuid),
      userCrypto_(std::move(params.userCrypto)),
      serverCrypto_(std::move(params.serverCrypto)),
      builder_(params.settingsBuilder != nullptr ? std::move(params.settingsBuilder)
                                                 : std::make_unique<ConfigSettingsBuilder>()),
      kelsumVersion_(params.kelsumVersion),
      localSettingsPath_(params.localSettingsPath) {}

ConfigManager::~ConfigManager() = default;

void ConfigManager::OnStart() {
  RegisterDefinitions(kelsumVersion_ > kLastPlainBootstrapVersion ? BootstrapDefinitions()
                                                                  : PlainBootstrapDefinitions());
  if (metaStore_ == nullptr) {
    return;
  }
  fileSystemConfig_ =
      std::make_unique<FileSystemConfig>(kelsumUuid_, metaStore_, MakeKeyStackVersion(kelsumVersion_));
  legacyCrypto_ = std::make_unique<LegacyCryptoHelper>(kelsumVersion_);
  legacySettings_ = std::make_unique<LegacySettingsHelper>(fileSystemConfig_.get(), legacyCrypto_.get(),
                                                           builder_.get(), kelsumVersion_);
}

void ConfigManager::OnStop() {
  // A login whose registration is under way may resume in the waits of this
  // stop: its id is recorded before the ids are taken, and no registration
  // starts after.
  registrations_.Stop();
  for (const uint32_t id : std::exchange(observerIds_, {})) {
    // A metadata store that is gone already must not keep the manager from
    // stopping: the registration ends with the store anyway.
    std::string failure;
    try {
      Await(metaStore_, &MetaStoreObservable::DeregisterObserver, id);
    } catch (...) {
      failure = CurrentExceptionToString("", ExceptionDetails::Level::Original);
    }
    if (!failure.empty()) {
      ORVIK_LOG_WARNING(logger_, "Failed to deregister config observer " << id << ": " << failure);
    }
  }
  CallableActor::OnStop();
}

void ConfigManager::RegisterDefinitions(const SettingDefinitionList& definitions) {
  SettingDefinitionList usable;
  usable.reserve(definitions.size());
  for (const SettingDefinition& definition : definitions) {
    if (IsEncryptionUsable(definition.encryption)) {
      usable.push_back(definition);
    }
  }
  builder_->AddDefinitions(usable);
}

void ConfigManager::RegisterDefinitionsForVersion(KelsumVersion version) {
  builder_->RegisterDefinitionsForVersion(version);
}

bool ConfigManager::IsEncryptionUsable(Encryption kind) const {
  switch (kind) {
    case Encryption::Client:
      return !IsServerSide();
    case Encryption::Common:
      return true;
    case Encryption::Server:
      return SupportsServerEncryption();
    case Encryption::None:
    case Encryption::Hidden:
      return true;
  }
  return false;
}

bool ConfigManager::SupportsServerEncryption() const { return IsServerSide(); }

bool ConfigManager::HasClientCrypto() const { return false; }

std::vector<SettingDefinition> ConfigManager::GetConfigList() {
  std::vector<SettingDefinition> definitions;
  definitions.reserve(builder_->GetDefinitions().size());
  for (const auto& [key, definition] : builder_->GetDefinitions()) {
    definitions.push_back(definition);
  }
  return definitions;
}

SettingDefinition ConfigManager::GetDefinition(const std::string& target, const std::string& name) {
  return builder_->GetDefinition(target, name);
}

SettingDefinition ConfigManager::GetDefinition(const std::string& fullName) {
  return builder_->GetDefinition(fullName);
}

bool ConfigManager::GetLocalSetting(Encryption, const std::string&, const std::string&, Setting*) const {
  ORVIK_THROW(NotImplementedException());
}

UserCryptoConfig* ConfigManager::GetClientCrypto() const {
  if (userCrypto_ == nullptr) {
    ORVIK_THROW(AssertionFailedException());
  }
  return userCrypto_.get();
}

}  // namespace Config
