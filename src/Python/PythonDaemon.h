// The daemon a Python program hosts: the daemon's own life cycle unchanged,
// plus the few questions code outside the actor system (the daemon
// wrapper, on the Python caller's thread) asks the linked kelsum's actors:
// the client configuration manager, the data cache, the identity service
// and the key-range locking proxy. Each question looks its actor up by its
// registered name, anew every time, and makes one blocking call on it.
//
// Threads: any thread outside the actor system; a call blocks its thread
// until the actor has answered. No lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/BasicTypes/Version.h"
#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "Daemon/Daemon.h"
#include "Platform/SecureString.h"

class RSACryptoBase;

namespace PythonModule {

class PythonDataStoresManager;

class PythonDaemon : public Daemon {
 public:
  /// The registered names of the actors asked.
  static constexpr char kConfigManagerName[] = "ClientConfigManager";
  static constexpr char kDataCacheName[] = "DataCache";
  static constexpr char kIdServiceName[] = "IdServiceActor";
  static constexpr char kKeyRangeLockingProxyName[] = "KeyRangeLockingProxy";

  /// Run on a daemon thread, the daemon mutex held, before the client goes
  /// (Daemon::OnClientLeaving): detaches what the host handed out on it.
  using ClientLeaving = std::function<void()>;

  /// The daemon's own arguments, handed on unchanged, and the host's
  /// `clientLeaving` (may be empty); starts nothing.
  PythonDaemon(Poco::Util::LayeredConfiguration* configuration, const ClientFactory& clientFactory,
               OrvikServiceBase* serviceHost, const Config::ConfigSettingsBuilder* settingsBuilder,
               const RestServiceFactory& restServiceFactory, const ProxyResolverFactory& proxyResolverFactory,
               const LoggingHook& loggingHook, ClientLeaving clientLeaving = {});
  ~PythonDaemon() override;

  // Without the configuration manager (no actor system, or a client that
  // has not created it), each of these throws InitException
  // "Initialization error." and sends nothing; the manager's own refusals
  // reach the caller unchanged.
  Config::EffectiveConfigMap GetEffectiveConfig() const;
  Config::ExtendedSettingList GetLocalConfig() const;
  Config::ExtendedSettingList GetGlobalConfig() const;
  template <typename T>
  void SetLocalConfig(const std::string& target, const std::string& name, const T& value);
  void SetLocalConfig(const std::string& target, const std::string& name, uint32_t value);
  void SetLocalConfig(const std::string& target, const std::string& name, uint64_t value);
  void SetLocalConfig(const std::string& target, const std::string& name, const std::string& value);
  void SetLocalConfig(const std::string& target, const std::string& name, const std::vector<std::string>& value);
  /// This node's "DataCache.Size", in MiB.
  void SetCacheSize(uint32_t sizeMiB);
  /// The kelsum-wide values (never a default) of "KelsumInit.serverRSAPublic"
  /// and "ConfigBootstrap.commonConfigKey"; std::runtime_error "Hub RSA
  /// public key not found in config" or "Common config key not found in
  /// config" when the kelsum holds none.
  std::string GetHubRsaPublicKey() const;
  SecureString GetCommonConfigKey() const;

  /// The node index of the linked client's local node. Only while linked:
  /// without a kelsum client, std::runtime_error.
  NodeId GetNodeId();
  /// The same of `client` (may be null), for a caller inside UseClient.
  static NodeId NodeIdOf(Client* client);
  /// Empty without an actor system or an identity service, or when the
  /// service holds no key of the administrators' group.
  std::shared_ptr<RSACryptoBase> GetAdminGroupCrypto();
  /// The data-stores manager of the kelsum `client` links over its actor
  /// system `system`, the local node and the key-range locking proxy (an
  /// empty handle when the client has none: then its locks throw). Only
  /// while linked, like GetNodeId; for a caller inside UseClient, which
  /// hands both.
  static std::unique_ptr<PythonDataStoresManager> CreateDataStoresManager(Client* client, ActorSystem* system);
  /// All zero without the data cache.
  BlockStore::CachePerformance GetCachePerformance();
  /// The configured maximum in whole MiB (at most 2^32 - 1); 0 without the
  /// data cache.
  uint32_t GetCacheSize();

  /// Empty handles when there is no actor system or no such actor.
  ActorRef GetClientConfigManagerRef() const;
  ActorRef GetDataCacheRef() const;
  ActorRef GetKeyRangeLockingProxyRef() const;

  /// The configured cache size in bytes as whole MiB, capped at 2^32 - 1.
  static uint32_t CacheSizeInMiB(uint64_t bytes);

 protected:
  void OnClientLeaving() override;

 private:
  ActorRef LookUp(const std::string& name) const;
  /// The configuration manager, or InitException.
  ActorRef RequireConfigManager() const;
  static void SendLocalSetting(const ActorRef& manager, const Config::Setting& setting);
  /// Element 0 of the kelsum-wide value of the setting as bytes.
  std::string ReadKelsumSetting(const std::string& target, const std::string& name,
                                const char* missingMessage) const;

  const ClientLeaving clientLeaving_;
};

template <typename T>
void PythonDaemon::SetLocalConfig(const std::string& target, const std::string& name, const T& value) {
  // Looked up before anything is built: without the manager nothing is sent.
  const ActorRef manager = RequireConfigManager();
  SendLocalSetting(manager, Config::Setting(Config::FullSettingName(target, name), value));
}

}  // namespace PythonModule
