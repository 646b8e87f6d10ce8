#include "ConfigManager/ConfigRestHelper.h"

#include <cctype>
#include <ostream>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/String.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/LegacyCryptoHelper.h"
#include "ConfigManager/LegacyLimitSettings.h"
#include "ConfigManager/Settings/SettingExceptions.h"

namespace {

constexpr unsigned int kIndent = 4;
constexpr const char* kMasked = "<encrypted>";
constexpr const char* kGenericErrorCode = "Setting.Validation.Generic";

bool IsAuthorizationParameter(const std::string& name) {
  return name == "password" || name == "workspaceAccessToken";
}

// Whether the documents hide a setting's value. The encryption kind alone
// does not tell: kind Client is the default of ordinary settings (time-outs,
// mount points...) and only says the value is stored under the user's own
// key, and the REST API answers that user. Hidden are passwords and
// credentials (kind Common), values meant for the hub alone (Server,
// Hidden), and key material and object-store credentials whatever their
// kind: older kelsums keep the credentials plain (kind None), and the common
// configuration key and the audit directory's key are of kind Client.
bool IsSecret(const Config::SettingDefinition& definition) {
  using Encryption = Config::SettingDefinition::Encryption;
  if (definition.encryption == Encryption::Common || definition.encryption == Encryption::Server ||
      definition.encryption == Encryption::Hidden) {
    return true;
  }
  // The helper of the oldest kelsums names the credentials and the common
  // configuration key, the settings those kelsums protect by name.
  static const Config::LegacyCryptoHelper kSecretsByName{KelsumVersion(1)};
  return kSecretsByName.IsEncrypted(definition) ||
         (definition.target == "FileSystem" && definition.name == "AuditDirCryptoKey");
}

Poco::JSON::Object::Ptr NewObject() {
  // Without preserved insertion order the members come out sorted by name.
  return new Poco::JSON::Object(false);
}

std::string DefaultText(const Config::SettingDefinition& definition) {
  return Config::MakeDefaultSetting(definition).GetValueString();
}

}  // namespace

bool CaseInsensitiveNameLess::operator()(const std::string& first, const std::string& second) const {
  return Poco::icompare(first, second) < 0;
}

SettingDefinitionCIMap ConfigRestHelper::BuildDefinitionCIMap(const Config::SettingDefinitionList& definitions) {
  SettingDefinitionCIMap map;
  for (const Config::SettingDefinition& definition : definitions) {
    map.emplace(Config::JoinTargetAndName(definition.target, definition.name), definition);
  }
  return map;
}

Config::SettingDefinition ConfigRestHelper::FindDefinitionCI(const SettingDefinitionCIMap& definitions,
                                                             const std::string& name) {
  const auto found = definitions.find(name);
  if (found == definitions.end()) {
    ORVIK_THROW(InvalidKeyException("Invalid key " + name));
  }
  return found->second;
}

void ConfigRestHelper::ValidateKeys(const HttpParameters& parameters,
                                    const Config::SettingDefinitionList& definitions, Config::ConfigOrigin origin) {
  if (parameters.empty()) {
    ORVIK_THROW(InvalidArgumentException("Missing keys."));
  }
  const SettingDefinitionCIMap map = BuildDefinitionCIMap(definitions);
  for (const auto& [name, value] : parameters) {
    if (IsAuthorizationParameter(name)) {
      continue;
    }
    const Config::SettingDefinition definition = FindDefinitionCI(map, name);
    const bool refused =
        definition.edit == Config::SettingDefinition::Edit::No ||
        (definition.edit == Config::SettingDefinition::Edit::HubOnly && origin != Config::ConfigOrigin::Hub);
    if (refused) {
      ORVIK_THROW(InvalidKeyException("Invalid key " + name));
    }
  }
}

std::vector<std::string> ConfigRestHelper::GetSettingNames(const HttpParameters& parameters,
                                                           const Config::SettingDefinitionList& definitions) {
  const SettingDefinitionCIMap map = BuildDefinitionCIMap(definitions);
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters) {
    if (IsAuthorizationParameter(name)) {
      continue;
    }
    names.push_back(FindDefinitionCI(map, Utf8ToLower(name)).GetFullName());
  }
  return names;
}

std::string ConfigRestHelper::NormalizeSettingValue(const std::pair<std::string, std::string>& parameter) {
  if (parameter.first == "FileSystem.RootPoint") {
    return FsUtils::NormalizePath(FsUtils::Path(parameter.second)).generic_string();
  }
  return parameter.second;
}

void ConfigRestHelper::CreateSettings(const HttpParameters& parameters,
                                      const Config::SettingDefinitionList& definitions,
                                      Config::SettingList& requested, Config::SettingList& companions,
                                      ApplyStatusList& statuses) {
  const SettingDefinitionCIMap map = BuildDefinitionCIMap(definitions);
  for (const auto& parameter : parameters) {
    const std::string& name = parameter.first;
    if (IsAuthorizationParameter(name)) {
      continue;
    }
    Config::ConfigApplyStatus failure;
    failure.failed = true;
    try {
      const Config::SettingDefinition definition = FindDefinitionCI(map, name);
      requested.push_back(definition.CreateSetting(NormalizeSettingValue(parameter)));
      if (const std::optional<std::string> companion = FindLimitSettingAlias(name)) {
        const Config::SettingDefinition companionDefinition = FindDefinitionCI(map, *companion);
        companions.push_back(
            companionDefinition.CreateSetting(NormalizeSettingValue({*companion, parameter.second})));
      }
      continue;
    } catch (const SettingValidationFailedException& e) {
      failure.errorMessage = GetOriginalExceptionMessage(e);
      failure.errorCode = e.errorKey;
    } catch (const std::exception& e) {
      failure.errorMessage = GetOriginalExceptionMessage(e);
      failure.errorCode = kGenericErrorCode;
    }
    statuses.emplace_back(name, std::move(failure));
  }
}

std::string ConfigRestHelper::FormatErrorCode(const std::string& code) {
  std::string result = code;
  bool lookingForLetter = true;
  for (char& c : result) {
    if (c == '.') {
      lookingForLetter = true;
    } else if (lookingForLetter && std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lookingForLetter = false;
    }
  }
  return result;
}

void ConfigRestHelper::WriteSettingValues(const Config::ExtendedSettingList& settings,
                                          const Config::SettingDefinitionList& definitions, std::ostream& out) {
  std::map<std::string, bool> secretByName;
  for (const Config::SettingDefinition& definition : definitions) {
    secretByName.emplace(definition.GetFullName(), IsSecret(definition));
  }
  Poco::JSON::Array array;
  for (const Config::ExtendedSetting& setting : settings) {
    const std::string fullName = setting.GetFullName();
    const auto found = secretByName.find(fullName);
    const bool masked = found == secretByName.end() || found->second;
    Poco::JSON::Object::Ptr entry = NewObject();
    entry->set("key", fullName);
    entry->set("value", masked ? std::string(kMasked) : setting.GetValueString());
    array.add(entry);
  }
  array.stringify(out, kIndent);
}

void ConfigRestHelper::WriteApplyStatus(const ApplyStatusList& statuses, std::ostream& out) {
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  for (const auto& [name, status] : statuses) {
    Poco::JSON::Object::Ptr entry = NewObject();
    entry->set("key", name);
    entry->set("applyError", status.errorMessage);
    entry->set("errorCode", FormatErrorCode(status.errorCode));
    entry->set("restartNeeded", status.restartNeeded);
    array->add(entry);
  }
  Poco::JSON::Object::Ptr document = NewObject();
  document->set("applyStatus", array);
  document->stringify(out, kIndent);
}

void ConfigRestHelper::WriteSetErrors(const ApplyStatusList& statuses, std::ostream& out) {
  Poco::JSON::Array array;
  for (const auto& [name, status] : statuses) {
    if (!status.failed) {
      continue;
    }
    Poco::JSON::Object::Ptr entry = NewObject();
    entry->set("key", name);
    entry->set("errorMessage", status.errorMessage);
    entry->set("errorCode", FormatErrorCode(status.errorCode));
    array.add(entry);
  }
  array.stringify(out, kIndent);
}

void ConfigRestHelper::WriteDefinitions(const Config::SettingDefinitionList& definitions, std::ostream& out,
                                        Config::ConfigOrigin origin) {
  Poco::JSON::Array array;
  for (const Config::SettingDefinition& definition : definitions) {
    if (definition.edit == Config::SettingDefinition::Edit::No ||
        (definition.edit == Config::SettingDefinition::Edit::HubOnly && origin != Config::ConfigOrigin::Hub)) {
      continue;
    }
    Poco::JSON::Object::Ptr entry = NewObject();
    entry->set("key", definition.GetFullName());
    entry->set("description", definition.description);
    entry->set("typeDescription", definition.typeDescription);
    entry->set("effect", Config::EffectName(definition.effect));
    entry->set("edit", Config::EditName(definition.edit));
    array.add(entry);
  }
  array.stringify(out, kIndent);
}

void ConfigRestHelper::WriteEffectiveConfig(const Config::EffectiveConfigMap& effective,
                                            const Config::SettingDefinitionList& definitions, std::ostream& out) {
  Poco::JSON::Array array;
  for (const Config::SettingDefinition& definition : definitions) {
    if (definition.edit == Config::SettingDefinition::Edit::No) {
      continue;
    }
    const std::string fullName = Config::JoinTargetAndName(definition.target, definition.name);
    const std::string defaultText = DefaultText(definition);
    const bool masked = IsSecret(definition);
    const auto found = effective.find(fullName);
    Poco::JSON::Object::Ptr entry = NewObject();
    entry->set("key", fullName);
    entry->set("default", defaultText);
    std::string evalDefault = defaultText;
    Poco::Dynamic::Var value;  // empty: written as null
    if (found != effective.end()) {
      if (found->second.evalDefault) {
        evalDefault = masked ? std::string(kMasked) : *found->second.evalDefault;
      }
      if (found->second.effective) {
        value = masked ? std::string(kMasked) : found->second.effective->GetValueString();
      }
    }
    entry->set("evalDefault", evalDefault);
    entry->set("effective", value);
    array.add(entry);
  }
  array.stringify(out, kIndent);
}
