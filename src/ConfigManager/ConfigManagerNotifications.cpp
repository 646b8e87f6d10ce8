// Announcing changes to the components of this node: changes made here and
// changes of global settings received from other nodes.
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "ConfigManager/ConfigKeyValueHelper.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/LegacySettingsHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace Config {

void ConfigManager::CallConfigurable(const std::string& name, const SettingList& settings) {
  const ResolvedComponent component = ResolveConfigurable(name);
  if (component.actor == nullptr) {
    return;
  }
  Await(component.actor, &Configurable::ApplySettings, settings);
}

void ConfigManager::CallConfigObserver(const std::string& name, const SettingList& settings) {
  const ResolvedComponent component = ResolveConfigurable(name);
  if (component.actor == nullptr) {
    return;
  }
  Await(component.actor, &ConfigObserver::OnConfigChanged, settings);
}

void ConfigManager::NotifyConfigurableForConfigChange(const std::string& target, const SettingList& settings) {
  if (!configurables_.contains(target)) {
    return;
  }
  ExecuteGuarded(
      [&] {
        if (target != kSystemTarget) {
          CallConfigurable(target, settings);
          return;
        }
        // A copy: components may register while a delivery is awaited.
        const std::set<std::string> names = configurables_;
        for (const std::string& name : names) {
          CallConfigurable(name, settings);
        }
      },
      [&](const std::string& failure) {
        ORVIK_LOG_WARNING(logger_, target << " raised unexpected exception on reconfigure: " << failure);
      },
      ExceptionDetails::Level::Detailed);
}

void ConfigManager::NotifyObserversForConfigChange(const std::string& target, const SettingList& settings) {
  const auto registered = observers_.find(target);
  if (registered == observers_.end()) {
    return;
  }
  // A copy: observers may register while a delivery is awaited.
  const std::vector<std::string> names = registered->second;
  for (const std::string& observer : names) {
    ExecuteGuarded(
        [&] {
          if (observer != kSystemTarget) {
            CallConfigObserver(observer, settings);
            return;
          }
          const std::set<std::string> everyone = configurables_;
          for (const std::string& name : everyone) {
            CallConfigObserver(name, settings);
          }
        },
        [&](const std::string& failure) {
          ORVIK_LOG_WARNING(logger_, observer << " observer raised unexpected exception on config "
                                                 "changed: "
                                              << failure);
        },
        ExceptionDetails::Level::Detailed);
  }
}

void ConfigManager::NotifyConfigChange(const std::string& target, const SettingList& settings) {
  NotifyConfigurableForConfigChange(target, settings);
  NotifyObserversForConfigChange(target, settings);
}

void ConfigManager::NotifyConfigChanges(const SettingList& settings) {
  std::map<std::string, SettingList> byTarget;
  for (const Setting& setting : settings) {
    byTarget[setting.target].push_back(setting);
  }
  for (const auto& [target, list] : byTarget) {
    NotifyConfigChange(target, list);
  }
}

void ConfigManager::NotifyChangedSettings(const SettingList& previous) {
  const SettingList changed = GetChangedSettings(previous);
  if (changed.empty()) {
    return;
  }
  NotifyConfigChanges(changed);
}

bool ConfigManager::DecodeRemoteUpdate(const MetaStoreRemoteUpdate& update, Setting* out) const {
  const ConstTuple& key = update.key;
  if (!key.IsValid() || key.Size() == 0) {
    return false;
  }
  const TupleElement marker = key.Get(0);
  if (marker.GetType() != TupleElementType::UInt8 || marker.GetUInt8() != ConfigKeyValueHelper::kConfigKeyMarker) {
    return false;
  }
  SettingDefinition definition;
  if (!ParseGlobalSettingKey(key, &definition)) {
    return false;
  }
  switch (update.operation) {
    case UpdateOperation::Put:
      return update.value && DeserializeStoredSetting(key, *update.value, out);
    case UpdateOperation::Delete:
      return Lookup(JoinTargetAndName(definition.target, definition.name), GetSettingScope::Effective, out);
  }
  return false;
}

void ConfigManager::OnRemoteUpdates(MetaStoreTransaction transaction) {
  std::map<std::string, SettingList> byTarget;
  if (legacySettings_ != nullptr) {
    legacySettings_->CollectRemoteUpdates(transaction, userCrypto_.get(), serverCrypto_.get(), &byTarget);
  }
  for (const std::shared_ptr<MetaStoreRemoteUpdate>& update : transaction) {
    Setting setting;
    if (update != nullptr && DecodeRemoteUpdate(*update, &setting)) {
      byTarget[setting.target].push_back(std::move(setting));
    }
  }
  if (observerIds_.empty()) {
    return;
  }
  for (const auto& [target, settings] : byTarget) {
    NotifyConfigChange(target, settings);
    OnRemoteConfigChange(target, settings);
  }
}

}  // namespace Config
