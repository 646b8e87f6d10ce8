// A configuration-manager actor that refuses every operation with "This
// operation is not implemented.": tests derive from it and serve only the
// calls the code under test makes, so that any other call shows as a failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"

class UnservedConfigManager : public CallableActor<ConfigManagerBase> {
 public:
  void RegisterDefinitions(const Config::SettingDefinitionList&) override { Unserved(); }
  void RegisterDefinitionsForVersion(KelsumVersion) override { Unserved(); }
  std::vector<Config::SettingDefinition> GetConfigList() override { Unserved(); }
  Config::SettingDefinition GetDefinition(const std::string&, const std::string&) override { Unserved(); }
  Config::SettingDefinition GetDefinition(const std::string&) override { Unserved(); }
  Config::SettingList RegisterActor(const std::string&) override { Unserved(); }
  Config::SettingList RegisterActorForTargets(const std::string&, const std::vector<std::string>&) override {
    Unserved();
  }
  Config::SettingList RegisterObserver(const std::string&, const std::string&) override { Unserved(); }
  void SetLocalConfig(const Config::SettingList&) override { Unserved(); }
  void SetGlobalConfig(const Config::SettingList&) override { Unserved(); }
  void DeleteLocalConfig(const std::vector<std::string>&) override { Unserved(); }
  void DeleteGlobalConfig(const std::vector<std::string>&) override { Unserved(); }
  Config::EffectiveConfigMap GetEffectiveConfig() override { Unserved(); }
  Config::ExtendedSettingList GetLocalConfig() override { Unserved(); }
  Config::ExtendedSettingList GetGlobalConfig() override { Unserved(); }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetConfigStatus() override { Unserved(); }
  Config::SettingList GetTargetSettings(const std::string&) override { Unserved(); }
  Config::Setting GetTargetSetting(const std::string&, const std::string&) override { Unserved(); }
  bool GetSetting(const std::string&, const std::string&, GetSettingScope, Config::Setting*) override { Unserved(); }

 private:
  [[noreturn]] static void Unserved() { ORVIK_THROW(NotImplementedException("This operation is not implemented.")); }
};
