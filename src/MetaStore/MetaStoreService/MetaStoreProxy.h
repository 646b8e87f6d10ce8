// The actor "RemoteKeystore" as the metadata store sees it: the hub's
// metadata store behind the SyncStore interface. Each call is one request of
// the hub's metadata-store service (extension 201 of the envelope) and its
// answer, turned back into the store's own results: fetched ranges read in
// place from the answer, store times, procedure results, and conflict
// reports as ConflictExtendedException. Request ids, deadlines, the version
// check, error statuses, connection loss and stopping are ProxyBase's (see
// there for threading).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/MetaStoreProxyConfig.h"
#include "MetaStore/Interface/SyncStore.h"
#include "Service/ServiceBase/ProxyBase.h"

class EpochManager;
class MetaStoreResponseMsg;

/// The client's proxy of the hub's metadata-store service. Every call waits
/// "MetadataUpdatesTimeout" seconds (section "RemoteKeystore"; its default
/// from the start on). A Version travels packed while the process-wide
/// key-stack version is below 3, as a VersionMsg from 3 on; a successful
/// "GetVersion" procedure sets that key-stack version.
///
/// Failures besides ProxyBase's: InvalidStateException "Incorrect response
/// type for fetch" / "... for apply" / "... for invoke proc" for an answer of
/// the wrong type; InvalidArgumentException "Unable to deserialize message
/// time." for an answer without a whole store time; for ApplyData an
/// INVALID_STATE answer with a conflict report becomes
/// ConflictExtendedException with the pairs of its first transaction, and
/// one without stays InvalidStateWithErrorException.
class MetaStoreProxy : public ProxyBase<SyncStore, MetaStoreBase, MetaStoreProxyConfig, ProxyEpochControl,
                                        Config::Configurable, Config::ConfigObserver> {
 public:
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;
  /// Calls to the hub in flight at once.
  static constexpr uint32_t kThrottlerConcurrency = 5;
  static constexpr const char* kSettingsSection = "RemoteKeystore";
  static constexpr const char* kTimeoutSetting = "MetadataUpdatesTimeout";

  /// `service`: the hub's "KeyStoreService"; the other two may be empty.
  MetaStoreProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource,
                 uint32_t throttlerConcurrency = kThrottlerConcurrency);
  ~MetaStoreProxy() override;

  // SyncStore.
  /// The query's range, tuple and limits (limits of all ones and an empty
  /// tuple are not sent) at the query's Version.
  FetchResult FetchData(const FetchQuery& query) override;
  /// Sends the pairs from where the data's iterator stands (leaving it at
  /// its end) under the data's effective range. With an epoch manager the
  /// request carries its epoch, acknowledged after an answer; an
  /// EPOCH_ERROR answer goes to the manager's observer instead, and the
  /// epoch stays unacknowledged unless the observer returns (then the
  /// EpochServiceException reaches the caller after all).
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult InvokeStageProc(const ProcParams& params) override;

  // MetaStoreBase: the same procedure on the hub's store, its answer in
  // plain form, for callers that run the hub's procedures as a store's
  // (the older user session's kelsum key entries of single sign-on).
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;

  // MetaStoreProxyConfig.
  /// Registers the proxy, under its actor's name, as an observer of the
  /// section "RemoteKeystore" at the configuration manager and applies the
  /// section's settings in force; a manager that defines no
  /// "MetadataUpdatesTimeout" leaves the time-out as it is. Its errors reach
  /// the caller with the time-out unchanged.
  void Configure(const ActorRef& configManager) override;

  // ProxyEpochControl.
  void SetEpochManager(std::shared_ptr<EpochManager> manager) override;

  // Config::Configurable: section "RemoteKeystore".
  /// Takes "MetadataUpdatesTimeout"; InvalidKeyException when the list lacks
  /// it (time-out unchanged).
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override { return {}; }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override { return {}; }

  // Config::ConfigObserver: the section's changes after Configure, applied
  // from the next call on; a list without "MetadataUpdatesTimeout" leaves
  // the time-out as it is.
  void OnConfigChanged(const Config::SettingList& settings) override;

  std::chrono::milliseconds RequestTimeout() const {
    return std::chrono::milliseconds(uint64_t{timeoutSeconds_} * 1000);
  }

  /// Rethrows an INVALID_STATE failure of an apply: as ConflictExtendedException
  /// when its answer carries a conflict report with a transaction, else as a
  /// plain copy of `error` (same text, same answer).
  [[noreturn]] void ConvertErrorAndRethrow(const InvalidStateWithErrorException& error);

 protected:
  /// The generic start, then the section's defaults.
  void OnStart() override;
  /// Releases the epoch manager, then the generic stop.
  void OnStop() override;

 private:
  // The answer of an apply request; EpochServiceException and the failures
  // of the send pass through.
  Response SendApply(std::unique_ptr<RequestMessage> request);

  // Owner actor only.
  uint32_t timeoutSeconds_ = 0;
  std::shared_ptr<EpochManager> epochManager_;
};

/// Makes a MetaStoreProxy for the actor system's create call.
Actor* CreateMetaStoreProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                            const ActorRef& sessionTokenSource);
