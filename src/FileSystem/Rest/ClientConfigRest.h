// The local REST handler "config": the linked kelsum's client configuration
// read and changed by local tools.
//
//   GET    global | local     [{"key", "value"}, ...] of the layer
//   GET    effective          [{"default", "effective", "evalDefault", "key"}, ...]
//   GET    status             {"applyStatus": [...]}
//   GET    list               the editable definitions
//   PUT    global | local     settings as name=value and "workspaceAccessToken";
//                             answers [{"errorCode", "errorMessage", "key"}, ...]
//                             of the values refused
//   DELETE global | local     setting names and "workspaceAccessToken"; empty
//
// Every other sub-path and every POST is refused as not implemented. A
// change is refused as a whole before anything is written when the request
// names an unknown or non-editable setting, or carries an "Orvik-Request-
// Source" header other than "Cli" or "DesktopClient". Each setting written
// is reported to the client's telemetry actor ("SettingChanged", and
// "CacheSizeChanged", "LockingExtensionChanged" or
// "TrevaneConfigurationChanged" for the three settings followed closely)
// while that actor lives; a delete reports nothing.
//
// Requests run one at a time (the handler base); each blocks its REST thread
// until the configuration manager answers.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "ConfigManager/Client/ClientConfigEntryPoint.h"
#include "ConfigManager/Settings/Setting.h"
#include "Rest/HttpHandler.h"

class ClientConfigRest : public HttpHandler {
 public:
  /// `telemetry` serves TelemetryActorBase; empty or expired, no event is
  /// sent.
  ClientConfigRest(ClientConfigEntryPoint entryPoint, ActorRefWeak telemetry);
  ~ClientConfigRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override;

  /// "Global", "Local"; "Default" for 0 and "Unknown" for any other value.
  static std::string ScopeToString(Config::ExtendedSetting::Scope scope);

  /// The extensions of a LockingExtensions value: lower-cased, trimmed as a
  /// whole, cut at every comma (the pieces are not trimmed again).
  static std::vector<std::string> SplitLockingExtensions(const std::string& value);

 private:
  using Setter = void (ClientConfigEntryPoint::*)(const AuthorizationProvider&,
                                                  const std::vector<Config::Setting>&) const;
  using Getter = Config::ExtendedSettingList (ClientConfigEntryPoint::*)() const;
  using Deleter = void (ClientConfigEntryPoint::*)(const AuthorizationProvider&,
                                                   const std::vector<std::string>&) const;

  // The reads, each timed under its own name when profiling is on.
  void GetGlobalConfig(const HttpParameters& parameters, std::ostream* out) const;
  void GetLocalConfig(const HttpParameters& parameters, std::ostream* out) const;
  void GetEffectiveConfig(const HttpParameters& parameters, std::ostream* out) const;
  void GetConfigStatus(const HttpParameters& parameters, std::ostream* out) const;
  void GetConfigList(const HttpParameters& parameters, std::ostream* out) const;

  void DoSetConfig(const HttpHeaders& headers, const HttpParameters& parameters, Setter setter, Getter getter,
                   Config::ExtendedSetting::Scope scope, std::ostream* out) const;
  void DoDeleteConfig(const HttpParameters& parameters, Deleter deleter) const;

  void SendSettingChangeEvents(const Config::ExtendedSettingList& oldSettings,
                               const std::vector<Config::Setting>& applied, Config::ExtendedSetting::Scope scope,
                               const std::string& source) const;
  void SendLockingExtensionTelemetryEvent(const std::string& newValue, const std::optional<std::string>& oldValue,
                                          const std::string& source) const;
  /// One event with string properties, given as (name, value) pairs.
  void SendEvent(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties,
                 const std::string& source) const;
  bool TelemetryAlive() const;

  // Set in the constructor, then read-only.
  const ClientConfigEntryPoint entryPoint_;
  const ActorRefWeak telemetry_;
};
