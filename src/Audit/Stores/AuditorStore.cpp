#include "Audit/Stores/AuditorStore.h"

#include <utility>

void AuditorStore::Init(const InitParams& /*params*/) {}

void AuditorStore::Stop() {}

void AuditorStore::Put(std::unique_ptr<AuditRecord> record) {
  if (next_ != nullptr) {
    next_->Put(std::move(record));
  }
}

AuditRecords AuditorStore::Get(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  if (next_ == nullptr) {
    return {};
  }
  return next_->Get(query, limiter);
}
