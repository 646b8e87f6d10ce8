// A client's configuration manager over the kelsum's setting tables, as the
// kelsum initialisation code meets it: the client manager with the user's
// and the server's crypto, over an in-memory metadata store whose bytes the
// tests read, on an actor system with real worker threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Client/ClientConfigManager.h"
#include "KelsumInit/KelsumSettings.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "ConfigManagerTestSupport.h"
#include "TempDir.h"
#include "unit/KelsumInit/LogText.h"
#include "TestDeadline.h"

namespace config_test {

constexpr NodeId kNode = 5;

/// The metadata store as a client's manager uses it: the in-memory store
/// with the cache pins and the stale-metadata registry doing nothing.
class ClientStoreActor : public CallableActor<MemMetaStoreActor, StaleMetadata, MetaStoreCacheControl> {
 public:
  using CallableActor::CallableActor;
  uint32_t RegisterStaleMetaObserver(const ActorRef& /*observer*/) override { return 1; }
  void DeregisterStaleMetaObserver(uint32_t /*id*/) override {}
  void PinRanges(const std::vector<TupleRange>& /*ranges*/, MetaStorePinType /*type*/) override {}
  void FetchRange(const TupleRange& /*range*/) override {}
  void RegisterRequestBuilder(RequestBuilder /*builder*/) override { ORVIK_THROW(NotImplementedException()); }
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> /*prefetcher*/) override {
    ORVIK_THROW(NotImplementedException());
  }
  void SetOfflineMode(bool /*offline*/) override { ORVIK_THROW(NotImplementedException()); }
  void SetEvictionEnabled(bool /*enabled*/) override { ORVIK_THROW(NotImplementedException()); }
  void DropCache() override { ORVIK_THROW(NotImplementedException()); }
  void UnpinRanges(const std::vector<TupleRange>& /*ranges*/) override { ORVIK_THROW(NotImplementedException()); }
  uint64_t GetCacheSize() const override { ORVIK_THROW(NotImplementedException()); }
};

class KelsumConfigFixture : public ManagerFixture {
 protected:
  ~KelsumConfigFixture() override {
    if (manager_ != nullptr) {
      system_.StopActor(manager_, test_support::kDeadline);
    }
  }

  /// `handOverCrypto` false: the manager waits for a login to hand it the
  /// crypto configurations, as on a kelsum being initialised. The manager
  /// works over `metaStore`, or over the fixture's in-memory store when none
  /// is given.
  void MakeClient(KelsumVersion version, bool handOverCrypto = true, ActorRef metaStore = {}) {
    clientStore_ = metaStore != nullptr
                       ? std::move(metaStore)
                       : system_.CreateActorOf(system_.GetDispatcher(), "ClientMetaStore",
                                               [state = store_] { return new ClientStoreActor(state); });
    Config::SettingDefinitionList definitions;
    for (const Config::SettingDefinitionList* group :
         {&Config::GetKelsumInitSettings(), &Config::GetKelsumConfigSettings(), &Config::GetRemoteRekeySettings(),
          version < KelsumVersion::V7 ? &Config::V6::GetObjectStoreCredentialSettingsV6()
                                      : &Config::GetObjectStoreCredentialSettings()}) {
      definitions.insert(definitions.end(), group->begin(), group->end());
    }
    Config::ConfigManagerParams params;
    params.nodeId = kNode;
    params.kelsumUuid = TestKelsumUuid();
    params.kelsumVersion = version;
    params.metaStore = clientStore_;
    params.synchronizer = synchronizer_;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
    params.localSettingsPath = dir_.Path().string();
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    manager_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                                     [shared] { return new Config::ClientConfigManager(std::move(*shared)); });
    if (handOverCrypto) {
      CallExternal(0, manager_, &ClientConfigManagerBase::Initialize, ActorRef(), userCrypto_,
                   std::shared_ptr<ServerCryptoConfig>(serverCrypto_));
    }
  }

  /// Every key and value byte the metadata store holds, one text.
  std::string StoreBytes() {
    std::string bytes;
    for (const auto& [key, value] : store_->Snapshot()) {
      bytes.append(key.Data(), key.DataSize());
      bytes.append(value.Data(), value.DataSize());
    }
    return bytes;
  }

  std::string AllLogText() { return LogText(log_.Flush()); }
  /// The lines captured since the last call.
  std::string TakeLog() { return LogText(log_.Take()); }

  TempDir dir_;
  std::shared_ptr<TestUserCrypto> userCrypto_ = std::make_shared<TestUserCrypto>();
  std::shared_ptr<TestServerCrypto> serverCrypto_ = std::make_shared<TestServerCrypto>(SharedRsaKey(), false);
  ActorRef clientStore_;
};

}  // namespace config_test
