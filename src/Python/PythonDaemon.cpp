/*
 * Turns questions from ordinary threads into calls on the linked client's actors. Most methods
 * follow one path: LookUp fetches a handle inside UseClient, then CallExternal blocks on that
 * handle after UseClient has returned. Settings calls go through RequireConfigManager and throw
 * when the actor is missing, while the cache and identity reads answer with an empty value. No
 * handle is kept between calls, so two calls in a row may meet different links. NodeIdOf and
 * CreateDataStoresManager work on the raw pointers UseClient hands out.
 */
#include "Python/PythonDaemon.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Client/Root/Client.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Crypto/RSACryptoHelper.h"
#include "Python/PythonDataStoresManager.h"
#include "FileSystem/Auth/Interface/IdService.h"

namespace PythonModule {

namespace {

constexpr MessagePriority kPriority = 0;
// Sizes above this many bytes do not fit 32 bits once counted in MiB.
constexpr uint64_t kLargestMiBSize = (uint64_t{1} << 52) - 1;

}  // namespace

PythonDaemon::PythonDaemon(Poco::Util::LayeredConfiguration* configuration, const ClientFactory& clientFactory,
                           OrvikServiceBase* serviceHost, const Config::ConfigSettingsBuilder* settingsBuilder,
                           const RestServiceFactory& restServiceFactory,
                           const ProxyResolverFactory& proxyResolverFactory, const LoggingHook& loggingHook,
                           ClientLeaving clientLeaving)
    : Daemon(configuration, clientFactory, serviceHost, settingsBuilder, restServiceFactory, proxyResolverFactory,
             loggingHook),
      clientLeaving_(std::move(clientLeaving)) {}

PythonDaemon::~PythonDaemon() = default;

// With the wrapper as host this runs ReleaseLinkObjects, which takes linkObjectsMutex_ while the
// daemon mutex is held. LinkKelsum and GetConnect nest the two in the same order, so code holding
// linkObjectsMutex_ must not enter UseClient, or the two can deadlock.
void PythonDaemon::OnClientLeaving() {
  // The constructor's default is an empty function, and calling one throws std::bad_function_call.
  if (clientLeaving_) {
    clientLeaving_();
  }
}

ActorRef PythonDaemon::LookUp(const std::string& name) const {
  // The actor system belongs to the daemon's link, which an unlink on
  // another thread (the local REST API's) may take down at any moment: it
  // is asked under the daemon's own guard. The reference then outlives the
  // system, and a call on it after the stop fails as a call on a stopped
  // actor.
  ActorRef found;
  // The cast lets the const getters use UseClient. The result is written to a local by reference,
  // so the callback has to finish before UseClient returns.
  const_cast<PythonDaemon*>(this)->UseClient([&found, &name](Client* /*client*/, ActorSystem* system) {
    if (system != nullptr) {
      found = system->GetActorRef(name);
    }
  });
  return found;
}

ActorRef PythonDaemon::GetClientConfigManagerRef() const { return LookUp(kConfigManagerName); }
ActorRef PythonDaemon::GetDataCacheRef() const { return LookUp(kDataCacheName); }
ActorRef PythonDaemon::GetKeyRangeLockingProxyRef() const { return LookUp(kKeyRangeLockingProxyName); }

// The check holds only for this moment: a link that goes between it and the caller's CallExternal
// shows up as that call's failure, not as InitException.
ActorRef PythonDaemon::RequireConfigManager() const {
  ActorRef manager = GetClientConfigManagerRef();
  if (manager == nullptr) {
    ORVIK_THROW(InitException("Initialization error."));
  }
  return manager;
}

Config::EffectiveConfigMap PythonDaemon::GetEffectiveConfig() const {
  return CallExternal(kPriority, RequireConfigManager(), &ConfigManagerBase::GetEffectiveConfig);
}

Config::ExtendedSettingList PythonDaemon::GetLocalConfig() const {
  return CallExternal(kPriority, RequireConfigManager(), &ConfigManagerBase::GetLocalConfig);
}

Config::ExtendedSettingList PythonDaemon::GetGlobalConfig() const {
  return CallExternal(kPriority, RequireConfigManager(), &ConfigManagerBase::GetGlobalConfig);
}

// The manager takes a list, so a single setting travels as a list of one. Being no template, this
// keeps CallExternal and ConfigManagerBase out of the header.
void PythonDaemon::SendLocalSetting(const ActorRef& manager, const Config::Setting& setting) {
  const Config::SettingList settings{setting};
  CallExternal(kPriority, manager, &ConfigManagerBase::SetLocalConfig, settings);
}

void PythonDaemon::SetLocalConfig(const std::string& target, const std::string& name, uint32_t value) {
  // The explicit template argument matters in these overloads: without it the non-template
  // overload is the better match and would call itself without end.
  SetLocalConfig<uint32_t>(target, name, value);
}

void PythonDaemon::SetLocalConfig(const std::string& target, const std::string& name, uint64_t value) {
  SetLocalConfig<uint64_t>(target, name, value);
}

void PythonDaemon::SetLocalConfig(const std::string& target, const std::string& name, const std::string& value) {
  SetLocalConfig<std::string>(target, name, value);
}

void PythonDaemon::SetLocalConfig(const std::string& target, const std::string& name,
                                  const std::vector<std::string>& value) {
  SetLocalConfig<std::vector<std::string>>(target, name, value);
}

// The number is passed on in MiB, unscaled: the wrapper's default of 1024 means 1 GiB.
void PythonDaemon::SetCacheSize(uint32_t sizeMiB) { SetLocalConfig(std::string("DataCache"), "Size", sizeMiB); }

std::string PythonDaemon::ReadKelsumSetting(const std::string& target, const std::string& name,
                                            const char* missingMessage) const {
  const ActorRef manager = RequireConfigManager();
  Config::Setting setting;
  // The answer is written through a pointer into this frame, which relies on the call blocking
  // until the actor is done.
  const bool found = CallExternal(kPriority, manager, &ConfigManagerBase::GetSetting, std::string(target),
                                  std::string(name), ConfigManagerBase::GetSettingScope::GlobalOnly, &setting);
  if (!found) {
    throw std::runtime_error(missingMessage);
  }
  return setting.GetValue().TextAsString();
}

std::string PythonDaemon::GetHubRsaPublicKey() const {
  return ReadKelsumSetting("KelsumInit", "serverRSAPublic", "Hub RSA public key not found in config");
}

SecureString PythonDaemon::GetCommonConfigKey() const {
  std::string key = ReadKelsumSetting("ConfigBootstrap", "commonConfigKey", "Common config key not found in config");
  SecureString secret(key.data(), key.size());
  // Wiped only after the copy above, which reads the same buffer. Unlike a plain memset before the
  // string dies, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  return secret;
}

NodeId PythonDaemon::GetNodeId() {
  NodeId node = 0;
  UseClient([&node](Client* client, ActorSystem* /*system*/) { node = NodeIdOf(client); });
  return node;
}

NodeId PythonDaemon::NodeIdOf(Client* client) {
  FileSystemClientBase* kelsumClient = client == nullptr ? nullptr : client->GetFileSystemClient();
  if (kelsumClient == nullptr) {
    // The wrapper's kNotLinked carries the same text, so a change to one needs the other.
    throw std::runtime_error("Not linked to kelsum. Call link_kelsum() first.");
  }
  return kelsumClient->GetNodeInfo().nodeIndex;
}

std::shared_ptr<RSACryptoBase> PythonDaemon::GetAdminGroupCrypto() {
  const ActorRef service = LookUp(kIdServiceName);
  if (service == nullptr) {
    // Null here can also mean that the link is gone; GetConnect tells the cases apart by looking
    // up the configuration manager afterwards.
    return nullptr;
  }
  return CallExternal(kPriority, service, &Auth::IdService::GetAdminGroupCrypto);
}

std::unique_ptr<PythonDataStoresManager> PythonDaemon::CreateDataStoresManager(Client* client, ActorSystem* system) {
  // Asked first, so an unlinked client throws before anything is built. The lookup below goes
  // straight to `system`, since LookUp would enter UseClient a second time.
  const NodeId node = NodeIdOf(client);
  // No locking proxy is no failure here: only the changes of data stores
  // need it, and they say so.
  ActorRef locking = system == nullptr ? nullptr : system->GetActorRef(kKeyRangeLockingProxyName);
  return std::make_unique<PythonDataStoresManager>(system, node, std::move(locking));
}

BlockStore::CachePerformance PythonDaemon::GetCachePerformance() {
  const ActorRef cache = GetDataCacheRef();
  if (cache == nullptr) {
    return BlockStore::CachePerformance{};
  }
  return CallExternal(kPriority, cache, &BlockStore::CacheControl::GetCachePerformance);
}

uint32_t PythonDaemon::GetCacheSize() {
  const ActorRef cache = GetDataCacheRef();
  if (cache == nullptr) {
    return 0;
  }
  // This reports the configured bound, not the space in use.
  return CacheSizeInMiB(CallExternal(kPriority, cache, &BlockStore::CacheControl::GetCacheInfo).maxConfiguredSize);
}

uint32_t PythonDaemon::CacheSizeInMiB(uint64_t bytes) {
  // Exactly 2^52 bytes would shift to 2^32 and be cut to 0 by the cast. One byte less gives 2^32 -
  // 1, so the cap joins on without a jump.
  if (bytes > kLargestMiBSize) {
    return std::numeric_limits<uint32_t>::max();
  }
  // Rounds down: 1,572,864 bytes (1.5 MiB) give 1, and anything below 1 MiB gives 0.
  return static_cast<uint32_t>(bytes >> 20);
}

}  // namespace PythonModule
