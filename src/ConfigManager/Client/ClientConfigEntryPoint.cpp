#include "ConfigManager/Client/ClientConfigEntryPoint.h"

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManagerBase.h"

Auth::EntryPointAuthorizer::~EntryPointAuthorizer() = default;

namespace {

constexpr const char* kSetOperation = "SetConfig";
constexpr const char* kDeleteOperation = "DeleteConfig";

using Encryption = Config::SettingDefinition::Encryption;

using ByTargetAndName = Config::SettingDefinition (ConfigManagerBase::*)(const std::string&, const std::string&);
using ByFullName = Config::SettingDefinition (ConfigManagerBase::*)(const std::string&);

Config::SettingDefinition DefinitionOf(const ActorRef& manager, const std::string& target, const std::string& name) {
  return CallExternal(0, manager, static_cast<ByTargetAndName>(&ConfigManagerBase::GetDefinition), target, name);
}

Config::SettingDefinition DefinitionOf(const ActorRef& manager, const std::string& fullName) {
  return CallExternal(0, manager, static_cast<ByFullName>(&ConfigManagerBase::GetDefinition), fullName);
}

bool IsMasked(Encryption encryption) {
  return encryption == Encryption::Client || encryption == Encryption::Common || encryption == Encryption::Hidden;
}

}  // namespace

ClientConfigEntryPoint::ClientConfigEntryPoint(ActorRef configManager, ActorRef fileSystem,
                                               std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer,
                                               AuditDirCryptoKeyStep auditStep)
    : configManager_(std::move(configManager)),
      fileSystem_(std::move(fileSystem)),
      authorizer_(std::move(authorizer)),
      auditStep_(std::move(auditStep)) {}

ClientConfigEntryPoint::~ClientConfigEntryPoint() = default;

void ClientConfigEntryPoint::AuthorizedRun(const AuthorizationProvider& provider,
                                           const std::function<void()>& change,
                                           const std::optional<EntryPointOperation>& record) const {
  const AuthorizationParams params = provider();
  authorizer_->Authorize(params);
  change();
  authorizer_->ReportCompletedOperation(record);
}

bool ClientConfigEntryPoint::AnyAdminEditable(const std::vector<Config::Setting>& settings) const {
  for (const Config::Setting& setting : settings) {
    const Config::SettingDefinition definition = DefinitionOf(configManager_, setting.target, setting.name);
    if (definition.edit == Config::SettingDefinition::Edit::Admin) {
      return true;
    }
  }
  return false;
}

bool ClientConfigEntryPoint::AnyAdminEditable(const std::vector<std::string>& fullNames) const {
  for (const std::string& fullName : fullNames) {
    const Config::SettingDefinition definition = DefinitionOf(configManager_, fullName);
    if (definition.edit == Config::SettingDefinition::Edit::Admin) {
      return true;
    }
  }
  return false;
}

Tuple ClientConfigEntryPoint::Details(const std::vector<Config::Setting>& settings) const {
  std::vector<std::string> texts;
  texts.reserve(settings.size());
  for (const Config::Setting& setting : settings) {
    const std::string fullName = setting.GetFullName();
    const Config::SettingDefinition definition = DefinitionOf(configManager_, fullName);
    texts.push_back(
        Config::ConfigKeyValueHelper::FormatSettingText(fullName, IsMasked(definition.encryption), setting));
  }
  return Config::ConfigKeyValueHelper::MakeStringListTuple(texts);
}

void ClientConfigEntryPoint::SetLocalConfig(const AuthorizationProvider& provider,
                                            const std::vector<Config::Setting>& settings) const {
  auto change = [&] { CallExternal(0, configManager_, &ConfigManagerBase::SetLocalConfig, settings); };
  if (!AnyAdminEditable(settings)) {
    change();
    return;
  }
  AuthorizedRun(provider, change, EntryPointOperation{kSetOperation, Details(settings)});
}

void ClientConfigEntryPoint::SetGlobalConfig(const AuthorizationProvider& provider,
                                             const std::vector<Config::Setting>& settings) const {
  std::vector<Config::Setting> toStore;
  AuthorizedRun(
      provider, [&] { toStore = auditStep_(fileSystem_, settings); }, std::nullopt);
  const EntryPointOperation record{kSetOperation, Details(toStore)};
  AuthorizedRun(
      provider, [&] { CallExternal(0, configManager_, &ConfigManagerBase::SetGlobalConfig, toStore); }, record);
}

void ClientConfigEntryPoint::DeleteLocalConfig(const AuthorizationProvider& provider,
                                               const std::vector<std::string>& fullNames) const {
  auto change = [&] { CallExternal(0, configManager_, &ConfigManagerBase::DeleteLocalConfig, fullNames); };
  if (!AnyAdminEditable(fullNames)) {
    change();
    return;
  }
  AuthorizedRun(provider, change,
                EntryPointOperation{kDeleteOperation, Config::ConfigKeyValueHelper::MakeStringListTuple(fullNames)});
}

void ClientConfigEntryPoint::DeleteGlobalConfig(const AuthorizationProvider& provider,
                                                const std::vector<std::string>& fullNames) const {
  AuthorizedRun(
      provider, [&] { CallExternal(0, configManager_, &ConfigManagerBase::DeleteGlobalConfig, fullNames); },
      EntryPointOperation{kDeleteOperation, Config::ConfigKeyValueHelper::MakeStringListTuple(fullNames)});
}

std::vector<Config::SettingDefinition> ClientConfigEntryPoint::GetSettingDefinitions() const {
  return CallExternal(0, configManager_, &ConfigManagerBase::GetConfigList);
}

Config::ExtendedSettingList ClientConfigEntryPoint::GetLocalConfig() const {
  return CallExternal(0, configManager_, &ConfigManagerBase::GetLocalConfig);
}

Config::ExtendedSettingList ClientConfigEntryPoint::GetGlobalConfig() const {
  return CallExternal(0, configManager_, &ConfigManagerBase::GetGlobalConfig);
}

Config::EffectiveConfigMap ClientConfigEntryPoint::GetEffectiveConfig() const {
  return CallExternal(0, configManager_, &ConfigManagerBase::GetEffectiveConfig);
}

ClientConfigEntryPoint::ApplyStatusList ClientConfigEntryPoint::GetConfigStatus() const {
  return CallExternal(0, configManager_, &ConfigManagerBase::GetConfigStatus);
}
