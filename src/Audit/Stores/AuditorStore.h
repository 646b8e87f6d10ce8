// The chain of stores every audit record travels: each store may complete,
// log, drop or keep a record and hands it on to the next; a query travels
// the same way until a store answers it.
#pragma once

#include <memory>

#include "Actors/Fwd.h"
#include "Audit/Stores/AuditQuery.h"
#include "Audit/Utils/Json/AuditRecord.h"

class TimerDispatcher;

/// What every store of the chain serves. All calls, timer callbacks
/// included, run on the auditor's actor; stores take no locks.
class AuditorStoreBase {
 public:
  struct InitParams {
    /// The auditor; stores bind actor-bound helpers (mutexes) to it.
    ResumableActor* owner = nullptr;
    /// The auditor's dispatcher, on which stores register periodic work.
    TimerDispatcher* timerDispatcher = nullptr;
  };

  virtual ~AuditorStoreBase() = default;

  /// Once per store, in chain order, after the chain is complete.
  virtual void Init(const InitParams& params) = 0;
  /// Once per store, in chain order, when auditing stops.
  virtual void Stop() = 0;
  /// The record's owner is whoever holds the pointer: a store that drops it
  /// destroys it.
  virtual void Put(std::unique_ptr<AuditRecord> record) = 0;
  /// The records of [from, to), at most the limiter's count, earliest first.
  virtual AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter) = 0;
};

/// A link of the chain. `next` does not own: the pipeline owns every store
/// and destroys them together.
class AuditorStore : public AuditorStoreBase {
 public:
  void SetNext(AuditorStore* next) { next_ = next; }
  AuditorStore* GetNext() const { return next_; }

  void Init(const InitParams& params) override;
  void Stop() override;
  /// Hands the record to the next store; at the end of the chain it is
  /// destroyed. Every override calls it to pass a record on.
  void Put(std::unique_ptr<AuditRecord> record) override = 0;
  /// The next store's answer; nothing at the end of the chain.
  AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter) override;

 private:
  // Owner actor only.
  AuditorStore* next_ = nullptr;
};
