#include "ConfigManager/ConfigSettingsBuilder.h"

#include <locale>
#include <set>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Config {

namespace {

// Byte by byte through the global locale in force now: the system never
// replaces it, so only A-Z change and UTF-8 sequences pass untouched.
std::string LowerKey(const std::string& fullName) {
  std::string key = fullName;
  const std::locale locale;
  std::use_facet<std::ctype<char>>(locale).tolower(key.data(), key.data() + key.size());
  return key;
}

}  // namespace

ConfigSettingsBuilder::ConfigSettingsBuilder() = default;

ConfigSettingsBuilder::ConfigSettingsBuilder(const SettingDefinitionList& definitions) {
  AddDefinitions(definitions);
}

ConfigSettingsBuilder::~ConfigSettingsBuilder() = default;

ConfigSettingsBuilder::ConfigSettingsBuilder(const ConfigSettingsBuilder& other)
    : definitions_(other.definitions_) {}

ConfigSettingsBuilder& ConfigSettingsBuilder::operator=(const ConfigSettingsBuilder& other) {
  if (this != &other) {
    definitions_ = other.definitions_;
    ThreadMutexLock lock(partsMutex_);
    parts_.clear();
  }
  return *this;
}

void ConfigSettingsBuilder::AddDefinitions(const SettingDefinitionList& definitions) {
  for (const SettingDefinition& definition : definitions) {
    definitions_[LowerKey(definition.GetFullName())] = definition;
  }
}

bool ConfigSettingsBuilder::HasDefinition(const std::string& fullName) const {
  return definitions_.contains(LowerKey(fullName)) || FindPartDefinition(fullName) != nullptr;
}

bool ConfigSettingsBuilder::HasDefinition(const std::string& target, const std::string& name) const {
  return HasDefinition(JoinTargetAndName(target, name));
}

const SettingDefinition& ConfigSettingsBuilder::GetDefinition(const std::string& fullName) const {
  const auto found = definitions_.find(LowerKey(fullName));
  if (found != definitions_.end()) {
    return found->second;
  }
  if (const SettingDefinition* part = FindPartDefinition(fullName)) {
    return *part;
  }
  ORVIK_THROW(InvalidKeyException("Invalid key " + fullName));
}

const SettingDefinition* ConfigSettingsBuilder::FindPartDefinition(const std::string& fullName) const {
  const auto [target, name] = SplitFullName(fullName);
  const auto part = ParseListPartName(name);
  if (!part) {
    return nullptr;
  }
  const auto list = definitions_.find(LowerKey(JoinTargetAndName(target, part->first)));
  if (list == definitions_.end() || list->second.GetType() != TupleElementType::Tuple) {
    return nullptr;
  }
  const std::string key = LowerKey(fullName);
  ThreadMutexLock lock(partsMutex_);
  auto made = parts_.find(key);
  if (made == parts_.end()) {
    SettingDefinition definition = list->second;
    definition.name = ListPartName(list->second.name, part->second);
    made = parts_.emplace(key, std::move(definition)).first;
  }
  return &made->second;
}

const SettingDefinition& ConfigSettingsBuilder::GetDefinition(const std::string& target,
                                                              const std::string& name) const {
  return GetDefinition(JoinTargetAndName(target, name));
}

SettingList ConfigSettingsBuilder::GetDefaultSettings(const std::string& target) const {
  SettingList settings;
  for (const auto& [key, definition] : definitions_) {
    if (target.empty() || definition.target == target) {
      settings.push_back(MakeDefaultSetting(definition));
    }
  }
  return settings;
}

std::vector<std::string> ConfigSettingsBuilder::GetTargets() const {
  std::set<std::string> targets;
  for (const auto& [key, definition] : definitions_) {
    targets.insert(definition.target);
  }
  return std::vector<std::string>(targets.begin(), targets.end());
}

void ConfigSettingsBuilder::OverrideDefaults(const SettingList& settings) {
  // Everything is converted before anything is replaced, so a refused value
  // leaves the catalogue as it was.
  std::vector<std::pair<std::string, Tuple>> defaults;
  defaults.reserve(settings.size());
  for (const Setting& setting : settings) {
    const SettingDefinition& definition = GetDefinition(setting.GetFullName());
    Setting converted = definition.CreateSetting(setting);
    defaults.emplace_back(LowerKey(definition.GetFullName()), std::move(converted.value));
  }
  for (auto& [key, value] : defaults) {
    SettingDefinition replaced = definitions_.at(key);
    replaced.defaultValue = std::move(value);
    definitions_[key] = std::move(replaced);
  }
}

void ConfigSettingsBuilder::RegisterDefinitionsForVersion(KelsumVersion /*version*/) {
  ORVIK_THROW(NotImplementedException("Version specific definitions must be registered per server and client"));
}

}  // namespace Config
