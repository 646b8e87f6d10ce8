#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Configurable.h"

ConfigManagerBase::~ConfigManagerBase() = default;

namespace Config {

Configurable::~Configurable() = default;
ConfigObserver::~ConfigObserver() = default;

EffectiveConfig& AddSettingEntry(EffectiveConfigMap& map, const std::string& target, const std::string& name,
                                 const TupleElement& value, std::optional<std::string> evalDefault) {
  const std::string fullName = JoinTargetAndName(target, name);
  const auto existing = map.find(fullName);
  if (existing != map.end()) {
    return existing->second;
  }
  EffectiveConfig entry;
  if (value.GetType() != TupleElementType::Empty) {
    entry.effective = Setting::Deserialize(target, name, value);
  }
  entry.evalDefault = std::move(evalDefault);
  return map.emplace(fullName, std::move(entry)).first->second;
}

EffectiveConfig& GetSettingEntry(EffectiveConfigMap& map, const std::string& target, const std::string& name) {
  return map[JoinTargetAndName(target, name)];
}

}  // namespace Config
