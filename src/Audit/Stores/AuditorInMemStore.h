// Keeps a copy of every record in process memory and answers queries from
// it: the last store of the chain when auditing has nowhere to write. It
// neither evicts nor bounds what it keeps.
#pragma once

#include <memory>

#include "Audit/Stores/AuditorStore.h"

class AuditorInMemStore final : public AuditorStore {
 public:
  void Put(std::unique_ptr<AuditRecord> record) override;
  /// Records arrive in time order, so the range is found by binary search;
  /// the earliest of the range win. Not forwarded.
  AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter) override;

 private:
  // Owner actor only; in arrival order.
  AuditRecords records_;
};
