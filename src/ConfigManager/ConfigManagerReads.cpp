// Reads of settings: single settings by scope, the settings of a target, and
// the listings of the whole configuration.
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/LegacySettingsHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

bool ConfigManager::Lookup(const std::string& fullName, GetSettingScope scope, Setting* out) const {
  // A copy: the builder may change while this call awaits the stores.
  const SettingDefinition definition = builder_->GetDefinition(fullName);
  if (legacySettings_ != nullptr) {
    bool found = false;
    if (legacySettings_->GetSetting(definition, userCrypto_.get(), serverCrypto_.get(), out, &found)) {
      if (found && (scope == GetSettingScope::Effective || scope == GetSettingScope::GlobalOnly)) {
        return true;
      }
      if (scope != GetSettingScope::Effective) {
        return false;
      }
      *out = MakeDefaultSetting(definition);
      return true;
    }
  }
  if (scope == GetSettingScope::Effective || scope == GetSettingScope::LocalOnly) {
    if (ReadNodeValue(definition, nodeId_, out)) {
      return true;
    }
  }
  if (scope == GetSettingScope::Effective || scope == GetSettingScope::GlobalOnly) {
    if (ReadNodeValue(definition, 0, out)) {
      return true;
    }
  }
  if (scope != GetSettingScope::Effective && scope != GetSettingScope::DefaultOnly) {
    return false;
  }
  *out = MakeDefaultSetting(definition);
  return true;
}

bool ConfigManager::ReadNodeValue(const SettingDefinition& definition, NodeId node, Setting* out) const {
  if (node == 0) {
    return GetStoredSetting(definition.encryption, 0, definition.target, definition.name, out);
  }
  return GetLocalSetting(definition.encryption, definition.target, definition.name, out);
}

bool ConfigManager::GetSetting(const std::string& target, const std::string& name, GetSettingScope scope,
                               Setting* out) {
  return Lookup(JoinTargetAndName(target, name), scope, out);
}

Setting ConfigManager::GetTargetSetting(const std::string& target, const std::string& name) {
  Setting setting;
  Lookup(JoinTargetAndName(target, name), GetSettingScope::Effective, &setting);
  return setting;
}

SettingList ConfigManager::GetCurrentSettings(const std::vector<std::string>& fullNames, bool checkLocality,
                                              NodeId node) const {
  SettingList settings;
  settings.reserve(fullNames.size());
  for (const std::string& fullName : fullNames) {
    Setting setting;
    Lookup(fullName, GetSettingScope::Effective, &setting);
    if (checkLocality && !CheckLocality(node, builder_->GetDefinition(setting.GetFullName()).localityFlags)) {
      ORVIK_THROW(InvalidArgumentException("The setting " + setting.GetFullName() + " has a mismatched locality"));
    }
    settings.push_back(std::move(setting));
  }
  return settings;
}

bool ConfigManager::CheckLocality(NodeId node, uint8_t localityFlags) {
  const uint8_t needed = node == 0 ? SettingDefinition::kGlobal : SettingDefinition::kLocal;
  return (localityFlags & needed) != 0;
}

bool ConfigManager::IsSettingChanged(const Setting& before, Setting* current) const {
  return Lookup(before.GetFullName(), GetSettingScope::Effective, current) && *current != before;
}

SettingList ConfigManager::GetChangedSettings(const SettingList& before) const {
  SettingList changed;
  for (const Setting& previous : before) {
    Setting current;
    if (IsSettingChanged(previous, &current)) {
      changed.push_back(std::move(current));
    }
  }
  return changed;
}

void ConfigManager::PopulateFromDefaults(const std::string& target, std::map<std::string, Setting>* settings) const {
  for (const auto& [key, definition] : builder_->GetDefinitions()) {
    if (definition.target != target && definition.target != kSystemTarget) {
      continue;
    }
    const std::string fullName = definition.GetFullName();
    if (settings->contains(fullName)) {
      continue;
    }
    Setting value;
    if (!MaskHiddenValue(definition, DeserializeSettingFunc(&value), true)) {
      value = MakeDefaultSetting(definition);
    }
    settings->emplace(fullName, std::move(value));
  }
}

bool ConfigManager::FindSettingText(const SettingList& settings, const std::string& name, std::string* text) {
  for (const Setting& setting : settings) {
    if (setting.name == name) {
      *text = setting.GetValue().TextAsString();
      return true;
    }
  }
  return false;
}

SettingList ConfigManager::GetTargetSettings(const std::string& target) {
  if (legacySettings_ != nullptr) {
    SettingList legacy;
    if (legacySettings_->GetTargetSettings(target, userCrypto_.get(), serverCrypto_.get(), &legacy)) {
      return legacy;
    }
  }
  std::map<std::string, Setting> settings;
  if (nodeId_ != 0) {
    ReadLocalTargetSettings(target, &settings);
    ReadLocalTargetSettings(kSystemTarget, &settings);
  }
  ReadTargetSettings(0, target, &settings);
  ReadTargetSettings(0, kSystemTarget, &settings);
  PopulateFromDefaults(target, &settings);
  SettingList result;
  result.reserve(settings.size());
  for (auto& [fullName, setting] : settings) {
    result.push_back(std::move(setting));
  }
  return result;
}

EffectiveConfigMap ConfigManager::GetEffectiveConfig() {
  EffectiveConfigMap result;
  for (const std::string& name : configurables_) {
    const ResolvedComponent component = ResolveConfigurable(name);
    if (component.actor != nullptr) {
      for (auto& [fullName, entry] : Await(component.actor, &Configurable::GetSettings)) {
        result.emplace(fullName, std::move(entry));
      }
    }
    for (Setting& setting : GetTargetSettings(name)) {
      const std::string fullName = setting.GetFullName();
      if (!result.contains(fullName)) {
        result.emplace(fullName, EffectiveConfig{std::nullopt, std::move(setting)});
      }
    }
  }
  return result;
}

ExtendedSettingList ConfigManager::GetGlobalConfig() {
  std::map<std::string, ExtendedSetting> stored;
  ReadNodeSettings(0, &stored);
  ExtendedSettingList result;
  for (auto& [fullName, setting] : stored) {
    if (builder_->GetDefinition(fullName).edit != SettingDefinition::Edit::No) {
      result.push_back(std::move(setting));
    }
  }
  return result;
}

ConfigManager::ApplyStatusList ConfigManager::GetConfigStatus() {
  std::map<std::string, ActorRef> actors;
  CollectConfigurables(&actors);
  ApplyStatusList result;
  for (const auto& [actorName, actor] : actors) {
    for (auto& status : Await(actor, &Configurable::GetExtraSettings)) {
      result.push_back(std::move(status));
    }
  }
  return result;
}

}  // namespace Config
