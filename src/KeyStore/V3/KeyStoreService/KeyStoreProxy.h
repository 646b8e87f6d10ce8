// The actor "RemoteKeystore": the hub's key store as the client's key stack
// sees it. Callers use the same KeyStoreUpdater calls as on the local
// versioned store; each call is one request to the hub's "KeyStoreService"
// and its answer. Request ids, deadlines, the version check, error statuses,
// connection loss and stopping are ProxyBase's (see there for threading).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConfigManager/Configurable.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "MetaStore/Interface/MetaStoreProxyConfig.h"
#include "Service/ServiceBase/ProxyBase.h"

class EpochManager;

namespace V3 {

class KeyStoreResponseMsg;

/// Runs a stored procedure of the hub's key store.
class StoredProcBase {
 public:
  /// The procedure call, handed to the service unchanged.
  struct ProcParams {
    std::string bytes;
  };
  struct StageProcResult {
    Tuple result;
  };
  virtual ~StoredProcBase() = default;
  virtual StageProcResult InvokeProc(const ProcParams& params) = 0;
};

}  // namespace V3

/// Hands the proxy the epoch manager whose epochs stamp update batches.
class ProxyEpochControl {
 public:
  virtual ~ProxyEpochControl() = default;
  /// Replaces (and releases) the previous manager. Shared because a call
  /// message copies its arguments; the proxy is meant to be its one user.
  virtual void SetEpochManager(std::shared_ptr<EpochManager> manager) = 0;
};

namespace V3 {

/// Pairs of one answer, read in place: the iterator keeps the whole answer
/// and hands out views of its bytes, which live as long as the iterator.
/// It never asks the hub for more. One user at a time.
class ProxyKeyStoreIterator : public RawKeyStoreIterator {
 public:
  /// `response` must carry extension 101.
  explicit ProxyKeyStoreIterator(std::unique_ptr<ResponseMessage> response);
  ~ProxyKeyStoreIterator() override;

  bool IsValid() override;
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  /// Views without any check of the tuple encoding; only while IsValid.
  ConstTuple GetKey() const override;
  ConstTuple GetValue() const override;
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override;

 private:
  std::unique_ptr<ResponseMessage> response_;
  const KeyStoreResponseMsg* pairs_;
  int32_t position_ = 0;
};

/// The client's proxy of the hub's key store. GetSyncTime, FetchUpdates,
/// ApplyUpdates and InvokeProc wait "MetadataUpdatesTimeout" seconds (60
/// until settings arrive), FetchRanges 60 s and ApplyRanges 30 s. Fetched
/// pairs come back as a ProxyKeyStoreIterator over the answer. Failures:
/// those of ProxyBase, InvalidStateException "Invalid server response!" for
/// an answer without the key-store part, and the decoding errors of
/// VersionVector::Deserialize for times that do not read.
class KeyStoreProxy : public ProxyBase<KeyStoreUpdater, MetaStoreProxyConfig, Config::Configurable, StoredProcBase,
                                       ProxyEpochControl, Config::ConfigObserver> {
 public:
  static constexpr uint32_t kDefaultMetadataUpdatesTimeoutSeconds = 60;
  static constexpr std::chrono::milliseconds kFetchRangesTimeout{60000};
  static constexpr std::chrono::milliseconds kApplyRangesTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;
  static constexpr const char* kSettingsSection = "RemoteKeystore";

  /// `service`: the hub's "KeyStoreService"; the other two may be empty.
  KeyStoreProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource);
  ~KeyStoreProxy() override;

  // KeyStoreUpdater.
  VersionVector GetSyncTime() override;
  /// Only the options' key list travels. The three times are replaced in
  /// order (start, end, GC time); a later one that fails to decode leaves
  /// the earlier ones replaced.
  std::unique_ptr<RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end, uint64_t maxFetchSize,
                                                    VersionVector& gcTime,
                                                    const FetchUpdatesOptions& options) override;
  /// Sends the pairs from where `updates` stands (leaving it at its end);
  /// returns how many were sent. With an epoch manager the batch carries its
  /// epoch; an EPOCH_ERROR answer then goes to the manager's observer
  /// instead of the caller, and the epoch is acknowledged either way.
  uint64_t ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                        const VersionVector& endTime) override;
  std::unique_ptr<RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges, VersionVector& syncTime,
                                                   const FetchRangesOptions& options) override;
  void ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) override;

  // MetaStoreProxyConfig.
  /// Registers the proxy, under its actor's name, as an observer of the
  /// section "RemoteKeystore" at the configuration manager
  /// (ConfigManagerBase) and applies the section's settings in force as
  /// ApplySettings does; its errors reach the caller with the time-out
  /// unchanged.
  void Configure(const ActorRef& configManager) override;

  // Config::Configurable: section "RemoteKeystore".
  /// Takes "MetadataUpdatesTimeout"; InvalidKeyException "Invalid key
  /// MetadataUpdatesTimeout" (time-out unchanged) when the list lacks it.
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override { return {}; }
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override { return {}; }

  // Config::ConfigObserver: the section's changes after Configure, applied
  // from the next call on; a list without "MetadataUpdatesTimeout" leaves
  // the time-out as it is.
  void OnConfigChanged(const Config::SettingList& settings) override;

  // StoredProcBase.
  StageProcResult InvokeProc(const ProcParams& params) override;

  // ProxyEpochControl.
  void SetEpochManager(std::shared_ptr<EpochManager> manager) override;

  /// The key-store part of an answer; InvalidStateException "Invalid server
  /// response!" when it has none.
  static const KeyStoreResponseMsg& ToKeyStoreResponse(const ResponseMessage& response);

  std::chrono::milliseconds MetadataUpdatesTimeout() const {
    return std::chrono::milliseconds(uint64_t{metadataUpdatesTimeoutSeconds_} * 1000);
  }

 protected:
  /// Applies the section's defaults after the generic start.
  void OnStart() override;
  /// Releases the epoch manager, then the generic stop.
  void OnStop() override;

 private:
  // Owner actor only.
  uint32_t metadataUpdatesTimeoutSeconds_ = 0;
  std::shared_ptr<EpochManager> epochManager_;
};

/// Makes a KeyStoreProxy for the actor system's create call.
Actor* CreateKeyStoreProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource);

}  // namespace V3
