#include "Audit/Stores/AuditorInMemStore.h"

#include <algorithm>
#include <cstdint>
#include <utility>

void AuditorInMemStore::Put(std::unique_ptr<AuditRecord> record) {
  records_.push_back(*record);
  AuditorStore::Put(std::move(record));
}

AuditRecords AuditorInMemStore::Get(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  if (records_.empty()) {
    return {};
  }
  const uint64_t first = records_.front().timestamp;
  const uint64_t last = records_.back().timestamp;
  const bool meets = (first >= query.from && first < query.to) || (query.from >= first && query.from <= last);
  if (!meets) {
    return {};
  }
  const auto before = [](const AuditRecord& record, uint64_t time) { return record.timestamp < time; };
  const auto lo = std::lower_bound(records_.begin(), records_.end(), query.from, before);
  const auto hi = std::lower_bound(lo, records_.end(), query.to, before);
  const auto count = static_cast<uint64_t>(hi - lo);
  const auto end = lo + static_cast<AuditRecords::difference_type>(std::min(count, limiter.maxCount));
  return AuditRecords(lo, end);
}
