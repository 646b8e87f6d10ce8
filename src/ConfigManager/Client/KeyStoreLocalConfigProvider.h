// Local settings kept where older clients kept them: in the kelsum's
// configuration in the metadata store, under this client's node. The
// provider forwards every operation to the configuration manager's stored
// settings, adding its node.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"
#include "ConfigManager/Client/LocalConfigProviderBase.h"

namespace Config {

class KeyStoreConfigUtils;

class KeyStoreLocalConfigProvider : public LocalConfigProviderBase {
 public:
  /// `utils` is not owned and must outlive the provider. `metaStore` is kept
  /// for the provider's lifetime only; the utilities reach the store.
  KeyStoreLocalConfigProvider(KeyStoreConfigUtils* utils, NodeId node, ActorRef metaStore);
  ~KeyStoreLocalConfigProvider() override;

  void GetSettings(std::map<std::string, ExtendedSetting>* settings) const override;
  bool GetSetting(SettingDefinition::Encryption kind, const std::string& target, const std::string& name,
                  Setting* out) const override;
  void SetSettings(const SettingList& settings) override;
  bool HasSetting(const SettingDefinition& definition) const override;
  void DeleteSettings(const std::vector<std::string>& fullNames) override;
  void GetTargetSettings(const std::string& target, std::map<std::string, Setting>* settings) const override;

 private:
  // Set in the constructor, then read-only.
  KeyStoreConfigUtils* utils_;
  NodeId node_;
  ActorRef metaStore_;
};

}  // namespace Config
