// The node ids kept back at the top of the id space for fixed node ids
// (setting "reservedNodeId"): the counter "NodeIndex" hands out indexes only
// below them.
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"

/// The count is clamped to [GetMinNodeIdReservedCount(),
/// GetMaxNodeIdReservedCount()]. Used inside the single-threaded counter that
/// owns it.
class NodeIdReservedCount {
 public:
  /// Logs through `owner`'s logger.
  NodeIdReservedCount(uint32_t count, const Logger& owner);
  /// Clamps `requested`, with a warning when it had to, and logs the count.
  void Set(uint32_t requested);
  uint32_t Get() const { return count_; }
  /// GetMaxAssignableNodeId() minus the count: the first id the counter may
  /// not hand out.
  NodeId GetFirstReservedNodeId() const;

 private:
  uint32_t count_ = 0;
  Logger logger_;
};

uint32_t GetMinNodeIdReservedCount();
/// 5435 below key-stack version 3, 999900 from it on.
uint32_t MaxNodeIdReservedCountFor(KeyStackVersion keyStackVersion);
/// MaxNodeIdReservedCountFor the current key-stack version.
uint32_t GetMaxNodeIdReservedCount();
