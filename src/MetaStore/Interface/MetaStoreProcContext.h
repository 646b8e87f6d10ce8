// What a stored procedure registered with a metadata store sees of the store
// while it runs: plain reads and commits through the whole store, its answer,
// its budgets, and runs of other procedures.
#pragma once

#include <cstdint>
#include <memory>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

/// One context per run, used by the procedure on the store's actor while it
/// runs, and only then. Keys, values and ranges are plain: the context boxes
/// them into the application index. Errors of the store and of nested
/// procedures reach the procedure unchanged.
class MetaStoreProcContext {
 public:
  /// Where a data set added to the answer stopped.
  struct TruncatedMarker {
    bool isTruncated = false;
    /// The plain key of the last entry taken; empty when not truncated.
    Tuple resumeKey;
  };

  virtual ~MetaStoreProcContext() = default;

  /// A plain read of the store, as any caller of the store would read.
  virtual std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> GetIterator(const KeyRangeQuery& query) = 0;
  virtual std::shared_ptr<TupleWriteBatch> CreateWriteBatch() = 0;
  /// A full commit through the store; visible to the run's later reads.
  virtual void Commit(std::shared_ptr<TupleWriteBatch> batch) = 0;
  /// The store itself; not owned by the caller.
  virtual TupleKeyStore* GetKeyStore() = 0;
  /// The answer's result tuple becomes a copy of `tuple`.
  virtual void SetResult(const Tuple& tuple) = 0;
  /// Adds the entries of `iterator` within `range`, from `fromKey` on, to
  /// the answer, within the run's budgets (see the stage context). Moves the
  /// iterator, which stays the caller's.
  virtual TruncatedMarker AddFetchResult(const TupleRange& range, const ConstTuple& fromKey,
                                         IteratorBase<ConstTuple, ConstTuple>& iterator, bool applyLimits,
                                         bool force) = 0;
  /// The answer's second tuple becomes a copy of `tuple`.
  virtual void SetSecondResult(const Tuple& tuple) = 0;
  /// Counts an entry answered by other means against the budgets.
  virtual void AccountKeyValue(const ConstTuple& key, const ConstTuple& value) = 0;
  /// Runs a procedure on the hub's store.
  virtual RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) = 0;
  /// Runs a procedure of this store; it gets a context of its own.
  virtual MetaStoreProcResult InvokeProc(const ProcParams& params) = 0;
  /// The bytes of the data sets added so far.
  virtual uint64_t GetFetchResultBytes() = 0;
  /// Whether the run has used up its processing time; the procedure decides
  /// what to do about it.
  virtual bool IsTimeLimitReached() = 0;
};
