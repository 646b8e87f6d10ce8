// The context of a stored procedure registered with a metadata store: the
// plain world of the procedure on top of the stage context of its run.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/BasicTypes/Version.h"
#include "KeyStore/Common/TupleKeyStoreWrapper.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"

class StageProcContext;
class MetaStoreStoredProc;
class RemoteMetaStoreStoredProc;

/// One host per run, built by the store's procedure wrapper right before the
/// procedure runs and destroyed right after. Reads and commits pass through
/// the whole store (through the store adapter); the answer accumulates in
/// the stage context; data sets are boxed into the application index and
/// filtered by the read version: live entries pass, deletion markers only
/// when newer than it. Catches nothing.
///
/// Threading: the store's actor, re-entrantly inside the call that runs the
/// procedure; no locks.
class MetaStoreProcHost final : public MetaStoreProcContext {
 public:
  struct Members {
    /// The run's stage context; not owned.
    StageProcContext* stageContext = nullptr;
    /// The store seen as a tuple store; owned, destroyed with the host.
    std::unique_ptr<TupleKeyStoreWrapper> storeAdapter;
    /// The store's procedure interfaces; not owned.
    RemoteMetaStoreStoredProc* remoteProcedures = nullptr;
    MetaStoreStoredProc* localProcedures = nullptr;
    /// Deletion markers at or before it are left out of data sets.
    Version readVersion;
  };

  explicit MetaStoreProcHost(Members&& members) noexcept;
  ~MetaStoreProcHost() override;

  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) override;
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// The store behind the adapter.
  TupleKeyStore* GetKeyStore() override;
  void SetResult(const Tuple& tuple) override;
  /// Reads a stage iterator found beneath `iterator` directly, else adapts
  /// `iterator`; either way `iterator` is moved. A range whose begin lies
  /// after its end throws when it is boxed.
  TruncatedMarker AddFetchResult(const TupleRange& range, const ConstTuple& fromKey,
                                 IteratorBase<ConstTuple, ConstTuple>& iterator, bool applyLimits,
                                 bool force) override;
  void SetSecondResult(const Tuple& tuple) override;
  void AccountKeyValue(const ConstTuple& key, const ConstTuple& value) override;
  RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) override;
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;
  uint64_t GetFetchResultBytes() override;
  bool IsTimeLimitReached() override;

  const Version& GetReadVersion() const noexcept { return readVersion_; }

 private:
  // Set at construction, then read-only.
  StageProcContext* stageContext_;
  std::unique_ptr<TupleKeyStoreWrapper> storeAdapter_;
  RemoteMetaStoreStoredProc* remoteProcedures_;
  MetaStoreStoredProc* localProcedures_;
  Version readVersion_;
};
