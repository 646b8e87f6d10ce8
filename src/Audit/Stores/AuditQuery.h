// What a store is asked for: the records of a time range, at most so many.
#pragma once

#include <cstdint>

/// Microseconds since the epoch: from inclusive, to exclusive.
struct AuditQuery {
  uint64_t from = 0;
  uint64_t to = 0;
};

struct AuditQueryLimiter {
  uint64_t maxCount = 0;
};
