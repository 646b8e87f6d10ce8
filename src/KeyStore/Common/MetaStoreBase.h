// The stored-procedure interface of the metadata stores: the parameters of a
// call, its result, and the actor interface that runs it. The metadata store
// builds on the key stores and includes it from here, so the store wrappers
// can carry procedure calls without depending on the metadata store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/TupleRange.h"

/// The parameters of one stored-procedure call. A plain value: copies are
/// deep, so a copy may travel to another actor while the caller's original
/// goes away.
struct ProcParams {
  ProcParams() = default;
  explicit ProcParams(std::string name, Tuple argument = Tuple(), Tuple secondArgument = Tuple())
      : name(std::move(name)), argument(std::move(argument)), secondArgument(std::move(secondArgument)) {}

  /// The procedure to run.
  std::string name;
  /// The argument tuples, read by the procedure.
  Tuple argument;
  Tuple secondArgument;
  /// The budgets of what the procedure may deliver: bytes, then keys. All
  /// ones means no limit.
  uint64_t maxSize = UINT64_MAX;
  uint64_t maxKeys = UINT64_MAX;
  /// The version at which the procedure reads; unset reads the latest.
  std::optional<Version> readVersion;
  /// Ties together the trace events of one call; only read.
  uint64_t traceId = 0;
};

/// One data set of a procedure's answer: the range it covers, its entries
/// (owned by the set, readable from the first on) and where to resume.
struct ProcDataSet {
  TupleRange range;
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> iterator;
  /// The key to resume reading the range at, or empty.
  Tuple cursor;
};

/// The answer of a stored-procedure call. Moved, never copied: it is handed
/// out of the reply that carried it.
struct MetaStoreProcResult {
  MetaStoreProcResult() = default;
  explicit MetaStoreProcResult(Tuple value) : value(std::move(value)) {}

  MetaStoreProcResult(MetaStoreProcResult&&) noexcept = default;
  MetaStoreProcResult& operator=(MetaStoreProcResult&&) noexcept = default;
  MetaStoreProcResult(const MetaStoreProcResult&) = delete;
  MetaStoreProcResult& operator=(const MetaStoreProcResult&) = delete;

  /// The procedure's result tuple.
  Tuple value;
  /// The data sets the procedure added, in the order it added them.
  std::vector<ProcDataSet> dataSets;
  /// The second tuple the procedure set.
  Tuple secondValue;
  /// The times of the store that ran the procedure: when it started and now.
  Version storeStartTime;
  Version storeCurrentTime;
  uint64_t extraValue = 0;
};

/// Actor interface of the metadata stores: runs a registered stored
/// procedure. Failures are thrown (an unknown procedure as well).
class MetaStoreBase {
 public:
  virtual ~MetaStoreBase() = default;

  virtual MetaStoreProcResult InvokeProc(const ProcParams& params) = 0;
};
