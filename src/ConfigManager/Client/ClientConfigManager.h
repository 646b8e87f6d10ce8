// The configuration manager as it runs on a client (the actor
// "ClientConfigManager", one per linked kelsum). On top of the configuration
// manager it keeps this client's local settings behind one local
// configuration provider (the JSON local settings file, or the metadata store
// under this node for clients that have not moved yet) and moves them into
// the file once; it holds the user's and the hub's crypto configurations and
// protects setting values of the kinds Client and Hidden with them; it takes
// the common configuration key from the bootstrap settings; and it keeps the
// configuration range pinned and fresh in the client's metadata-store cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigManager/Client/LocalConfigProviderBase.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "ConfigManager/ConfigManager.h"

namespace Config {

/// Every operation runs on the actor, one message at a time; calls to other
/// actors are awaited. The local settings directory is the manager's
/// `localSettingsPath` (the file "localSettings.json" lives in it). The
/// metadata-store actor also serves the stale-metadata registry and the cache
/// control.
class ClientConfigManager : public CallableActor<ConfigManager, StaleMetadataObserver, ClientConfigManagerBase> {
 public:
  using CallableActor::CallableActor;
  ~ClientConfigManager() override;

  // -- ConfigManagerBase -------------------------------------------------------------
  /// The provider's local settings, in full-name order.
  ExtendedSettingList GetLocalConfig() override;

  // -- Actor -------------------------------------------------------------------------
  /// The manager's start, then: choose the provider, pin the configuration
  /// range (key stack 2 and later), observe the configuration when the
  /// user's crypto configuration was given at construction, register for
  /// stale-metadata notices. A failing step ends the start.
  void OnStart() override;
  /// Ends the stale-metadata registration, then the manager's stop.
  void OnStop() override;

  // -- ConfigManager -----------------------------------------------------------------
  bool GetLocalSetting(Encryption kind, const std::string& target, const std::string& name,
                       Setting* out) const override;
  /// With the user's crypto configuration, first this node's values of kind
  /// Client, then the manager's own reads.
  void ReadNodeSettings(NodeId node, std::map<std::string, ExtendedSetting>* settings) const override;
  bool IsServerSide() const override;
  /// Takes the common configuration key from changed "ConfigBootstrap"
  /// settings; any failure is only logged.
  void OnRemoteConfigChange(const std::string& target, const SettingList& settings) override;
  void StoreLocalSettings(const SettingList& settings) override;
  /// Client: with the user's crypto configuration, (cipher text, IV); Hidden:
  /// for the hub with its public key, one element per piece; others: the
  /// manager's.
  Tuple EncryptValue(Encryption kind, const Tuple& value) override;
  /// Client: with the user's crypto configuration; others: the manager's.
  Tuple DecryptValue(Encryption kind, const Tuple& stored) const override;
  void DeleteLocalSettings(const std::vector<std::string>& fullNames) override;
  /// The manager's announcement, then the notice "New config loaded: " with
  /// the settings (protected values masked).
  void NotifyConfigChange(const std::string& target, const SettingList& settings) override;
  /// With the user's crypto configuration, first this node's values of kind
  /// Client of the target, then the manager's own reads.
  void ReadTargetSettings(NodeId node, const std::string& target,
                          std::map<std::string, Setting>* settings) const override;
  void ReadLocalTargetSettings(const std::string& target, std::map<std::string, Setting>* settings) const override;
  /// The manager's answer, except that a setting this client overrides
  /// locally hides changes of its global value.
  bool ParseGlobalSettingKey(const ConstTuple& key, SettingDefinition* out) const override;
  bool HasClientCrypto() const override;

  // -- ClientConfigManagerBase -------------------------------------------------------
  void CreateCommonConfigKey() override;
  void Initialize(ActorRef keyRangeLocking, std::shared_ptr<UserCryptoConfig> userCrypto,
                  const std::shared_ptr<ServerCryptoConfig> serverCrypto) override;
  void Uninitialize() override;

  // -- StaleMetadataObserver ---------------------------------------------------------
  /// Nothing to do.
  void OnStaleMetadata() override;
  /// Refreshes the cached configuration range.
  void OnStaleMetadataInvalidated() override;

 private:
  /// The file provider when the local settings file exists, else the
  /// metadata store under this node; chosen anew on every call.
  void CreateLocalConfigProvider();
  /// Moves local settings from the metadata store into the local settings
  /// file (or creates an empty file). A failure is logged and the file this
  /// move made is removed; the move is tried again by the next Initialize.
  void EnsureMigratedLocalConfig();
  void PinConfigMetadata();
  void RefreshConfigMetadata();
  void WatchConfigRanges();
  void RegisterStaleMetadataObserver();
  void UnregisterStaleMetadataObserver();
  void UnregisterMetaStoreObservers();
  /// Whether the kelsum's key stack has the cache and the stale-metadata
  /// service (kelsum format version 4 and later).
  bool HasCachedMetaStore() const;
  LocalConfigProviderBase& Provider() const;

  Tuple ClientEncrypt(const Tuple& value) const;
  Tuple ServerEncrypt(const Tuple& value) const;
  Tuple ClientDecrypt(const ConstTuple& stored) const;

  // Owner actor only.
  uint32_t staleObserverId_ = 0;
  std::unique_ptr<LocalConfigProviderBase> provider_;
};

}  // namespace Config
