// The doorway through which callers outside the actor system (the local REST
// API's configuration handler) read and change the linked kelsum's
// configuration. Every request is forwarded to the configuration manager as
// a blocking call; what the entry point adds is the decision when a change
// needs authorisation, the authorisation, and the report of each authorised
// change: every global change is authorised (a set twice), a local one only
// when it touches a setting that administrators edit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "ConfigManager/Settings/SettingDefinition.h"

/// The audit step of a global set: given the file-system actor and the
/// settings, returns the list to store (with the audit directory's key
/// appended when the list switches file-system auditing on). The file-system
/// paths area provides it (AddAuditDirCryptoKeySetting).
using AuditDirCryptoKeyStep = std::function<std::vector<Config::Setting>(
    const ActorRef& fileSystem, const std::vector<Config::Setting>& settings)>;

/// Keeps no state between calls; every operation blocks the calling thread
/// (never an actor's) until the manager answers, without a time limit, and
/// calls from several threads run independently. Every failure (the
/// provider's, the authorizer's, the manager's) reaches the caller; a failed
/// change is never reported.
class ClientConfigEntryPoint {
 public:
  using ApplyStatusList = std::vector<std::pair<std::string, Config::ConfigApplyStatus>>;

  ClientConfigEntryPoint(ActorRef configManager, ActorRef fileSystem,
                         std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer,
                         AuditDirCryptoKeyStep auditStep);
  ~ClientConfigEntryPoint();

  /// Authorised and reported ("SetConfig") only when a setting is edited by
  /// administrators; the admin check stops at the first such setting.
  void SetLocalConfig(const AuthorizationProvider& provider, const std::vector<Config::Setting>& settings) const;
  /// Two authorised runs: the audit step, then the store of the list it
  /// returned, reported as "SetConfig".
  void SetGlobalConfig(const AuthorizationProvider& provider, const std::vector<Config::Setting>& settings) const;
  /// Authorised and reported ("DeleteConfig") only when a name is edited by
  /// administrators.
  void DeleteLocalConfig(const AuthorizationProvider& provider, const std::vector<std::string>& fullNames) const;
  /// Always authorised and reported ("DeleteConfig"); no name is looked up.
  void DeleteGlobalConfig(const AuthorizationProvider& provider, const std::vector<std::string>& fullNames) const;

  std::vector<Config::SettingDefinition> GetSettingDefinitions() const;
  Config::ExtendedSettingList GetLocalConfig() const;
  Config::ExtendedSettingList GetGlobalConfig() const;
  Config::EffectiveConfigMap GetEffectiveConfig() const;
  ApplyStatusList GetConfigStatus() const;

 private:
  /// Credentials from the provider, the authorisation, the change, the
  /// report; the credentials are wiped however it ends.
  void AuthorizedRun(const AuthorizationProvider& provider, const std::function<void()>& change,
                     const std::optional<EntryPointOperation>& record) const;
  bool AnyAdminEditable(const std::vector<Config::Setting>& settings) const;
  bool AnyAdminEditable(const std::vector<std::string>& fullNames) const;
  /// "Target.Name: value", or "<encrypted>" for values of the kinds Client,
  /// Common and Hidden.
  Tuple Details(const std::vector<Config::Setting>& settings) const;

  // Set in the constructor, then read-only.
  ActorRef configManager_;
  ActorRef fileSystem_;
  std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer_;
  AuditDirCryptoKeyStep auditStep_;
};
