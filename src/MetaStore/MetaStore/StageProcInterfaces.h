// The records and stage interfaces of stored procedures: the answer of a
// run as the stages produce it, the procedure table's counters, and the
// interfaces through which the store registers and runs procedures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Common/StageRecords.h"

class StageProcContext;

/// Who asked for a run. Carried to the stage; no stage behaves differently
/// for it.
enum class ProcOrigin : uint8_t {
  Store = 0,
  ClientSynchronizer = 1,
};

/// The answer of one run, moved out of the run's context. Move-only: the
/// fetch results own their iterators.
class StageProcResult {
 public:
  StageProcResult() = default;
  StageProcResult(StageProcResult&&) noexcept = default;
  StageProcResult& operator=(StageProcResult&&) noexcept = default;

  /// The procedure's result tuple.
  Tuple value;
  /// The data sets the procedure added, in the order it added them.
  std::vector<FetchResult> results;
  /// The second tuple the procedure set.
  Tuple secondValue;
  /// Zero for every run of this store; carried for the service reply.
  StoreTime storeTime;
  uint64_t extraValue = 0;
};

/// A procedure body: reads the parameters, answers through the context. The
/// context lives for the call only.
using StageProcDefinition = std::function<void(StageProcContext*, const ProcParams&)>;

/// The runs of one procedure: completed or failed, and their total time.
struct StageProcCounters {
  uint64_t calls = 0;
  uint64_t micros = 0;
};

/// The procedure table's counters: the sums, and one entry per registered
/// procedure (those never run included).
struct StageProcPerf {
  StageProcCounters total;
  std::unordered_map<std::string, StageProcCounters> procedures;
};

/// Runs a registered procedure by name. Throws NotImplementedException
/// "Stored procedure does not exist" for an unknown name, and whatever the
/// procedure throws.
class StageStoredProc {
 public:
  virtual ~StageStoredProc() = default;
  virtual StageProcResult InvokeProc(const ProcParams& params, ProcOrigin origin) = 0;
};

/// Registers a procedure under a name that is registered once: a second
/// registration throws InternalErrorException "A procedure with this name is
/// already registered." and keeps the first.
class StageProcControl {
 public:
  virtual ~StageProcControl() = default;
  virtual void RegisterProcedure(const std::string& name, const StageProcDefinition& definition) = 0;
};

/// The counters of the procedure table.
class StageProcPerformance {
 public:
  virtual ~StageProcPerformance() = default;
  virtual StageProcPerf GetPerformance() = 0;
};
