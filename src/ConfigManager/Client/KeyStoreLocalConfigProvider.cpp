#include "ConfigManager/Client/KeyStoreLocalConfigProvider.h"

#include <utility>

#include "Actors/ActorRef.h"
#include "ConfigManager/ConfigManager.h"

namespace Config {

LocalConfigProviderBase::~LocalConfigProviderBase() = default;

KeyStoreLocalConfigProvider::KeyStoreLocalConfigProvider(KeyStoreConfigUtils* utils, NodeId node, ActorRef metaStore)
    : utils_(utils), node_(node), metaStore_(std::move(metaStore)) {}

KeyStoreLocalConfigProvider::~KeyStoreLocalConfigProvider() = default;

void KeyStoreLocalConfigProvider::GetSettings(std::map<std::string, ExtendedSetting>* settings) const {
  utils_->ReadNodeSettings(node_, settings);
}

bool KeyStoreLocalConfigProvider::GetSetting(SettingDefinition::Encryption kind, const std::string& target,
                                             const std::string& name, Setting* out) const {
  return utils_->GetStoredSetting(kind, node_, target, name, out);
}

void KeyStoreLocalConfigProvider::SetSettings(const SettingList& settings) {
  utils_->StoreSettings(node_, settings);
}

bool KeyStoreLocalConfigProvider::HasSetting(const SettingDefinition& definition) const {
  return utils_->HasStoredSetting(node_, definition);
}

void KeyStoreLocalConfigProvider::DeleteSettings(const std::vector<std::string>& fullNames) {
  utils_->DeleteStoredSettings(node_, fullNames);
}

void KeyStoreLocalConfigProvider::GetTargetSettings(const std::string& target,
                                                    std::map<std::string, Setting>* settings) const {
  utils_->ReadTargetSettings(node_, target, settings);
}

}  // namespace Config
