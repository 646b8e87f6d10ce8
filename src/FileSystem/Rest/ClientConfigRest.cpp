#include "FileSystem/Rest/ClientConfigRest.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>
#include <boost/algorithm/string/trim.hpp>

#include "Actors/ActorCall.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "ConfigManager/ConfigRestHelper.h"
#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"
#include "Rest/RequestSourceHttpHeader.h"
#include "Telemetry/TelemetryActorBase.h"

namespace {

using Scope = Config::ExtendedSetting::Scope;

/// The value of the first old setting of that full name.
std::optional<std::string> FindOldValue(const Config::ExtendedSettingList& oldSettings,
                                        const std::string& fullName) {
  for (const Config::ExtendedSetting& old : oldSettings) {
    if (old.GetFullName() == fullName) {
      return old.GetValueString();
    }
  }
  return std::nullopt;
}

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

ClientConfigRest::ClientConfigRest(ClientConfigEntryPoint entryPoint, ActorRefWeak telemetry)
    : entryPoint_(std::move(entryPoint)), telemetry_(std::move(telemetry)) {}

ClientConfigRest::~ClientConfigRest() = default;

std::string ClientConfigRest::ScopeToString(Scope scope) {
  switch (static_cast<uint8_t>(scope)) {
    case 0:
      return "Default";
    case static_cast<uint8_t>(Scope::Global):
      return "Global";
    case static_cast<uint8_t>(Scope::Local):
      return "Local";
    default:
      return "Unknown";
  }
}

void ClientConfigRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  if (path == "global") {
    GetGlobalConfig(parameters, out);
  } else if (path == "local") {
    GetLocalConfig(parameters, out);
  } else if (path == "effective") {
    GetEffectiveConfig(parameters, out);
  } else if (path == "status") {
    GetConfigStatus(parameters, out);
  } else if (path == "list") {
    GetConfigList(parameters, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ClientConfigRest::GetGlobalConfig(const HttpParameters& /*parameters*/, std::ostream* out) const {
  ORVIK_PROFILE_FUNCTION();
  ConfigRestHelper::WriteSettingValues(entryPoint_.GetGlobalConfig(), entryPoint_.GetSettingDefinitions(), *out);
}

void ClientConfigRest::GetLocalConfig(const HttpParameters& /*parameters*/, std::ostream* out) const {
  ORVIK_PROFILE_FUNCTION();
  ConfigRestHelper::WriteSettingValues(entryPoint_.GetLocalConfig(), entryPoint_.GetSettingDefinitions(), *out);
}

void ClientConfigRest::GetEffectiveConfig(const HttpParameters& /*parameters*/, std::ostream* out) const {
  ORVIK_PROFILE_FUNCTION();
  const Config::EffectiveConfigMap effective = entryPoint_.GetEffectiveConfig();
  ConfigRestHelper::WriteEffectiveConfig(effective, entryPoint_.GetSettingDefinitions(), *out);
}

void ClientConfigRest::GetConfigStatus(const HttpParameters& /*parameters*/, std::ostream* out) const {
  ORVIK_PROFILE_FUNCTION();
  ConfigRestHelper::WriteApplyStatus(entryPoint_.GetConfigStatus(), *out);
}

void ClientConfigRest::GetConfigList(const HttpParameters& /*parameters*/, std::ostream* out) const {
  ORVIK_PROFILE_FUNCTION();
  ConfigRestHelper::WriteDefinitions(entryPoint_.GetSettingDefinitions(), *out, Config::ConfigOrigin::Client);
}

void ClientConfigRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  if (path == "global") {
    DoSetConfig(headers, parameters, &ClientConfigEntryPoint::SetGlobalConfig,
                &ClientConfigEntryPoint::GetGlobalConfig, Scope::Global, out);
  } else if (path == "local") {
    DoSetConfig(headers, parameters, &ClientConfigEntryPoint::SetLocalConfig,
                &ClientConfigEntryPoint::GetLocalConfig, Scope::Local, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ClientConfigRest::HttpDelete(const std::string& path, const HttpHeaders& headers,
                                  const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "global") {
    DoDeleteConfig(parameters, &ClientConfigEntryPoint::DeleteGlobalConfig);
  } else if (path == "local") {
    DoDeleteConfig(parameters, &ClientConfigEntryPoint::DeleteLocalConfig);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ClientConfigRest::DoSetConfig(const HttpHeaders& headers, const HttpParameters& parameters, Setter setter,
                                   Getter getter, Scope scope, std::ostream* out) const {
  // The source is checked before anything is written: a request refused
  // for its header must leave the configuration as it was.
  const std::string source = RequestSourceHttpHeader::GetValue(headers);
  const Config::SettingDefinitionList definitions = entryPoint_.GetSettingDefinitions();
  ConfigRestHelper::ValidateKeys(parameters, definitions, Config::ConfigOrigin::Client);
  Config::SettingList requested;
  Config::SettingList companions;
  ConfigRestHelper::ApplyStatusList failures;
  ConfigRestHelper::CreateSettings(parameters, definitions, requested, companions, failures);

  const bool reporting = TelemetryAlive();
  Config::ExtendedSettingList oldSettings;
  if (reporting) {
    oldSettings = (entryPoint_.*getter)();
  }
  // Read at each call of the entry point, and only when it calls: a request
  // whose values all failed needs no token.
  const AuthorizationProvider provider = [&parameters] {
    return RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
  };
  if (!requested.empty()) {
    (entryPoint_.*setter)(provider, requested);
  }
  if (!companions.empty()) {
    (entryPoint_.*setter)(provider, companions);
  }
  if (reporting) {
    SendSettingChangeEvents(oldSettings, requested, scope, source);
  }
  ConfigRestHelper::WriteSetErrors(failures, *out);
}

void ClientConfigRest::DoDeleteConfig(const HttpParameters& parameters, Deleter deleter) const {
  const Config::SettingDefinitionList definitions = entryPoint_.GetSettingDefinitions();
  ConfigRestHelper::ValidateKeys(parameters, definitions, Config::ConfigOrigin::Client);
  const std::vector<std::string> names = ConfigRestHelper::GetSettingNames(parameters, definitions);
  const AuthorizationProvider provider = [&parameters] {
    return RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
  };
  (entryPoint_.*deleter)(provider, names);
}

void ClientConfigRest::SendSettingChangeEvents(const Config::ExtendedSettingList& oldSettings,
                                               const std::vector<Config::Setting>& applied, Scope scope,
                                               const std::string& source) const {
  const std::string scopeText = ScopeToString(scope);
  for (const Config::Setting& setting : applied) {
    const std::string fullName = setting.GetFullName();
    SendEvent("SettingChanged", {{"settingName", fullName}, {"settingType", scopeText}}, source);
    if (setting.target == "DataCache" && setting.name == "Size") {
      std::vector<std::pair<std::string, std::string>> properties = {{"newCacheSize", setting.GetValueString()},
                                                                     {"settingType", scopeText}};
      if (const std::optional<std::string> old = FindOldValue(oldSettings, fullName)) {
        properties.emplace_back("oldCacheSize", *old);
      }
      SendEvent("CacheSizeChanged", properties, source);
    } else if (setting.target == "FileSystem" && setting.name == "LockingExtensions") {
      SendLockingExtensionTelemetryEvent(setting.GetValueString(), FindOldValue(oldSettings, fullName), source);
    } else if (setting.target == "Trevane" && setting.name == "Location") {
      SendEvent("TrevaneConfigurationChanged", {{"SettingType", scopeText}, {"Location", setting.GetValueString()}},
                source);
    }
  }
}

std::vector<std::string> ClientConfigRest::SplitLockingExtensions(const std::string& value) {
  std::string text = Utf8ToLower(value);
  boost::algorithm::trim(text);
  std::vector<std::string> entries;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = text.find(',', start);
    entries.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      return entries;
    }
    start = comma + 1;
  }
}

void ClientConfigRest::SendLockingExtensionTelemetryEvent(const std::string& newValue,
                                                          const std::optional<std::string>& oldValue,
                                                          const std::string& source) const {
  const std::vector<std::string> added = SplitLockingExtensions(newValue);
  const auto send = [&](const char* change, const std::string& extension) {
    SendEvent("LockingExtensionChanged", {{"changeType", change}, {"extensionName", extension}}, source);
  };
  if (!oldValue) {
    for (const std::string& extension : added) {
      send("Add", extension);
    }
    return;
  }
  const std::vector<std::string> old = SplitLockingExtensions(*oldValue);
  for (const std::string& extension : added) {
    if (!Contains(old, extension)) {
      send("Add", extension);
    }
  }
  for (const std::string& extension : old) {
    if (!Contains(added, extension)) {
      send("Remove", extension);
    }
  }
}

void ClientConfigRest::SendEvent(const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& properties,
                                 const std::string& source) const {
  const ActorRef telemetry = telemetry_.lock();
  if (!telemetry) {
    return;
  }
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  for (const auto& [key, value] : properties) {
    object->set(key, value);
  }
  SendCall(telemetry, &TelemetryActorBase::SendEvent, name, JsonObjectPtr(object),
           std::optional<std::string>(source));
}

bool ClientConfigRest::TelemetryAlive() const { return telemetry_.lock() != nullptr; }
