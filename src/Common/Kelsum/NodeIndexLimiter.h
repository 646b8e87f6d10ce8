// The largest node index that may be assigned: the layout's largest
// assignable node id minus a reserved count kept within bounds.
#pragma once

#include <cstdint>

#include "Common/Logging/Logger.h"

class NodeIndexLimiter {
 public:
  static constexpr uint32_t kMinReservedCount = 10;

  /// The default reserved count of the current id layout: 5435 for narrow
  /// node ids, 999900 for wide ones.
  static uint32_t DefaultReservedCount();

  /// The logger must outlive the limiter.
  NodeIndexLimiter(uint32_t defaultReservedCount, const Logger* logger);

  /// GetMaxAssignableNodeId() minus the reserved count.
  uint32_t GetMaxNodeIndex() const;
  /// Takes the low 32 bits as an unsigned count and keeps it between 10 and
  /// the default, with a warning when it had to be clamped.
  void SetReservedCount(int64_t count);
  uint32_t GetReservedCount() const { return reservedCount_; }

 private:
  uint32_t defaultReservedCount_;
  uint32_t reservedCount_;
  const Logger* logger_;
};
