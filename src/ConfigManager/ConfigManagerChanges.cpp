// Setting and deleting settings: the checks on a change, the change test,
// the write under the configuration lock and the announcement of what
// changed.
#include <sstream>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/Internal/RunThenRelease.h"
#include "ConfigManager/LegacySettingsHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

namespace {

bool IsHubOnly(const SettingDefinition& definition) { return definition.edit == SettingDefinition::Edit::HubOnly; }

std::string JoinNames(const std::vector<std::string>& fullNames) {
  std::string text;
  for (const std::string& fullName : fullNames) {
    if (!text.empty()) {
      text += ", ";
    }
    text += fullName;
  }
  return text;
}

}  // namespace

SettingList ConfigManager::ValidateSettings(const SettingList& settings) const {
  SettingList validated;
  validated.reserve(settings.size());
  for (const Setting& setting : settings) {
    validated.push_back(builder_->GetDefinition(setting.GetFullName()).CreateSetting(setting));
  }
  return validated;
}

bool ConfigManager::CheckHubOnlyEdits(const SettingList& settings) const {
  for (const Setting& setting : settings) {
    if (IsHubOnly(builder_->GetDefinition(setting.GetFullName())) && !IsServerSide()) {
      return false;
    }
  }
  return true;
}

bool ConfigManager::CheckHubOnlyEdits(const std::vector<std::string>& fullNames) const {
  for (const std::string& fullName : fullNames) {
    if (IsHubOnly(builder_->GetDefinition(fullName)) && !IsServerSide()) {
      return false;
    }
  }
  return true;
}

bool ConfigManager::AllowsLocality(uint8_t mask, const SettingList& settings) const {
  for (const Setting& setting : settings) {
    if ((builder_->GetDefinition(setting.GetFullName()).localityFlags & mask) == 0) {
      return false;
    }
  }
  return true;
}

bool ConfigManager::AllEncryptionsUsable(const SettingList& settings) const {
  for (const Setting& setting : settings) {
    if (!IsEncryptionUsable(builder_->GetDefinition(setting.GetFullName()).encryption)) {
      return false;
    }
  }
  return true;
}

bool ConfigManager::IsChanged(NodeId node, const Setting& setting) const {
  try {
    const SettingDefinition definition = builder_->GetDefinition(setting.GetFullName());
    Setting stored;
    if (!ReadNodeValue(definition, node, &stored)) {
      return true;
    }
    return stored != setting;
  } catch (const std::exception&) {
    // A value that cannot be read is no reason to refuse the change: it is
    // overwritten.
    return true;
  }
}

void ConfigManager::StoreNodeSettings(NodeId node, const SettingList& settings) {
  if (node == 0) {
    StoreSettings(0, settings);
  } else {
    StoreLocalSettings(settings);
  }
}

void ConfigManager::DeleteNodeSettings(NodeId node, const std::vector<std::string>& fullNames) {
  if (node == 0) {
    DeleteStoredSettings(0, fullNames);
  } else {
    DeleteLocalSettings(fullNames);
  }
}

void ConfigManager::SetLocalConfig(const SettingList& settings) {
  const SettingList validated = ValidateSettings(settings);
  for (const Setting& setting : validated) {
    const Encryption kind = builder_->GetDefinition(setting.GetFullName()).encryption;
    if (kind == Encryption::Common || kind == Encryption::Hidden) {
      ORVIK_THROW(InvalidArgumentException("The setting " + setting.GetFullName() + " cannot be set locally."));
    }
  }
  if (!CheckHubOnlyEdits(validated)) {
    ORVIK_THROW(InvalidArgumentException("Trying to set hub only setting from a client."));
  }
  if (!AllowsLocality(SettingDefinition::kLocal, validated)) {
    ORVIK_THROW(InvalidArgumentException("Trying to set global only setting locally. Use --global option."));
  }
  if (legacySettings_ != nullptr && legacySettings_->SetLocalConfig(settings)) {
    return;
  }
  SetConfig(nodeId_, validated);
}

void ConfigManager::SetGlobalConfig(const SettingList& settings) {
  const SettingList validated = ValidateSettings(settings);
  if (!CheckHubOnlyEdits(validated)) {
    ORVIK_THROW(InvalidArgumentException("Trying to set hub only setting from a client."));
  }
  if (!AllowsLocality(SettingDefinition::kGlobal, validated)) {
    ORVIK_THROW(InvalidArgumentException("Trying to set local only setting globally. Do not use --global option."));
  }
  if (legacySettings_ != nullptr &&
      legacySettings_->SetGlobalConfig(settings, userCrypto_.get(), serverCrypto_.get())) {
    NotifyConfigChanges(settings);
    return;
  }
  SetConfig(0, validated);
}

void ConfigManager::DeleteLocalConfig(const std::vector<std::string>& fullNames) {
  if (!CheckHubOnlyEdits(fullNames)) {
    ORVIK_THROW(InvalidArgumentException("Trying to delete hub only setting from a client."));
  }
  if (legacySettings_ != nullptr && legacySettings_->DeleteLocalConfig(fullNames)) {
    return;
  }
  if (fullNames.empty()) {
    return;
  }
  DeleteConfig(nodeId_, fullNames);
}

void ConfigManager::DeleteGlobalConfig(const std::vector<std::string>& fullNames) {
  if (!CheckHubOnlyEdits(fullNames)) {
    ORVIK_THROW(InvalidArgumentException("Trying to delete hub only setting from a client."));
  }
  const SettingList current = GetCurrentSettings(fullNames, false, 0);
  if (legacySettings_ != nullptr && legacySettings_->DeleteGlobalConfig(fullNames)) {
    NotifyChangedSettings(current);
    return;
  }
  if (fullNames.empty()) {
    return;
  }
  DeleteConfig(0, fullNames);
}

void ConfigManager::SetConfig(NodeId node, const SettingList& settings) {
  if (!AllEncryptionsUsable(settings)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported setting encryption!"));
  }
  bool anyChange = false;
  for (const Setting& setting : settings) {
    if (IsChanged(node, setting)) {
      anyChange = true;
      break;
    }
  }
  if (!anyChange) {
    return;
  }
  LockConfig(node);
  ConfigManagerInternal::RunThenRelease(
      logger_,
      [&] {
        SettingList previous;
        for (const Setting& setting : settings) {
          Setting current;
          if (Lookup(setting.GetFullName(), GetSettingScope::Effective, &current)) {
            previous.push_back(std::move(current));
          }
        }
        StoreNodeSettings(node, settings);
        ORVIK_LOG_NOTICE(logger_, "New config stored (node=" << node << "):" << SettingsToLogText(settings));
        NotifyChangedSettings(previous);
      },
      [this, node] { UnlockConfig(node); });
}

void ConfigManager::DeleteConfig(NodeId node, const std::vector<std::string>& fullNames) {
  LockConfig(node);
  ConfigManagerInternal::RunThenRelease(
      logger_,
      [&] {
        const SettingList previous = GetCurrentSettings(fullNames, true, node);
        DeleteNodeSettings(node, fullNames);
        ORVIK_LOG_NOTICE(logger_, "Config settings deleted: " << JoinNames(fullNames));
        NotifyChangedSettings(previous);
      },
      [this, node] { UnlockConfig(node); });
}

}  // namespace Config
