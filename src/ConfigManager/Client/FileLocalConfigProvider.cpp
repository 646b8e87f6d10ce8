#include "ConfigManager/Client/FileLocalConfigProvider.h"

#include <optional>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "ConfigManager/Client/Internal/LocalSettingValueCodec.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/ConfigSettingsBuilder.h"

namespace Config {

namespace {

// The target part of a member's key: the text before its last dot, or the
// whole key when it has none.
std::string TargetOfKey(const std::string& key) {
  const size_t dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(0, dot);
}

}  // namespace

FileLocalConfigProvider::FileLocalConfigProvider(SettingsUtils* settingsUtils, const ConfigSettingsBuilder* builder,
                                                 const boost::filesystem::path& directory)
    : settingsUtils_(settingsUtils), builder_(builder), file_(directory) {}

FileLocalConfigProvider::~FileLocalConfigProvider() = default;

JsonObjectPtr FileLocalConfigProvider::ReadSettingsObject() const {
  Poco::JSON::Object::Ptr settings = file_.ReadSettings();
  if (settings.isNull()) {
    // The file holds no settings object: refuse it rather than treat it as
    // empty, so that a change never writes over what it holds.
    throw Poco::NullPointerException("The settings config file has no settings object", file_.GetPath().string());
  }
  return settings;
}

// Reads one member: its definition, its stored tuple by the definition's
// encryption kind, then the settings utilities' deserialisation (which logs
// the values it refuses itself). Anything else that fails is logged here and
// counts as unreadable.
template <typename Out, typename Deserialize>
bool FileLocalConfigProvider::ReadMember(const std::string& key, const Poco::Dynamic::Var& value, Out* out,
                                         Deserialize&& deserialize) const {
  try {
    const SettingDefinition& definition = builder_->GetDefinition(key);
    const Tuple stored = definition.encryption == SettingDefinition::Encryption::None
                             ? ClientConfigInternal::DecodePlainValue(value, definition.GetType())
                             : ClientConfigInternal::DecodeStoredValue(value);
    return deserialize(definition, stored, out);
  } catch (...) {
    const Logger& root = LoggingSystem::Instance();
    ORVIK_LOG_WARNING(root, "Unable to read local setting from file"
                                << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    return false;
  }
}

void FileLocalConfigProvider::GetSettings(std::map<std::string, ExtendedSetting>* settings) const {
  const Poco::JSON::Object::Ptr object = ReadSettingsObject();
  for (const auto& [key, value] : *object) {
    ExtendedSetting setting;
    const bool read = ReadMember(
        key, value, &setting,
        [this](const SettingDefinition& definition, const Tuple& stored, ExtendedSetting* out) {
          return settingsUtils_->DeserializeExtendedSetting(definition, stored, ExtendedSetting::Scope::Local, out);
        });
    if (read) {
      settings->emplace(key, std::move(setting));
    }
  }
}

bool FileLocalConfigProvider::GetSetting(SettingDefinition::Encryption, const std::string& target,
                                         const std::string& name, Setting* out) const {
  const Poco::JSON::Object::Ptr object = ReadSettingsObject();
  const std::string key = JoinTargetAndName(target, name);
  if (!object->has(key)) {
    return false;
  }
  return ReadMember(key, object->get(key), out,
                    [this](const SettingDefinition& definition, const Tuple& stored, Setting* setting) {
                      return settingsUtils_->DeserializeSetting(definition, stored, setting);
                    });
}

void FileLocalConfigProvider::SetSettings(const SettingList& settings) {
  Poco::JSON::Object::Ptr object = ReadSettingsObject();
  for (const Setting& setting : settings) {
    const std::string key = setting.GetFullName();
    const SettingDefinition& definition = builder_->GetDefinition(key);
    const Tuple stored = settingsUtils_->SerializeValue(definition.encryption, definition, setting);
    if (definition.encryption == SettingDefinition::Encryption::None) {
      // Plain values stay readable in the file; a type the file cannot hold
      // leaves the member as it was.
      if (std::optional<Poco::Dynamic::Var> plain = ClientConfigInternal::EncodePlainValue(setting.value)) {
        object->set(key, *plain);
      }
    } else {
      object->set(key, ClientConfigInternal::EncodeStoredValue(stored));
    }
  }
  file_.WriteSettings(object);
}

bool FileLocalConfigProvider::HasSetting(const SettingDefinition& definition) const {
  return ReadSettingsObject()->has(definition.GetFullName());
}

void FileLocalConfigProvider::DeleteSettings(const std::vector<std::string>& fullNames) {
  Poco::JSON::Object::Ptr object = ReadSettingsObject();
  for (const std::string& name : fullNames) {
    object->remove(name);
  }
  file_.WriteSettings(object);
}

void FileLocalConfigProvider::GetTargetSettings(const std::string& target,
                                                std::map<std::string, Setting>* settings) const {
  const Poco::JSON::Object::Ptr object = ReadSettingsObject();
  for (const auto& [key, value] : *object) {
    if (TargetOfKey(key) != target) {
      continue;
    }
    Setting setting;
    const bool read = ReadMember(key, value, &setting,
                                 [this](const SettingDefinition& definition, const Tuple& stored, Setting* out) {
                                   return settingsUtils_->DeserializeSetting(definition, stored, out);
                                 });
    if (read) {
      settings->emplace(key, std::move(setting));
    }
  }
}

void FileLocalConfigProvider::ClearFile() { file_.Clear(); }

bool FileLocalConfigProvider::RemoveFile() { return file_.Remove(); }

bool FileLocalConfigProvider::FileExists(const boost::filesystem::path& directory) {
  return JsonLocalConfig::Exists(directory);
}

}  // namespace Config
