#include "Common/Kelsum/NodeIdReservedCount.h"

#include "Common/Kelsum/KelsumVersion.h"

uint32_t GetMinNodeIdReservedCount() { return 10; }

uint32_t MaxNodeIdReservedCountFor(KeyStackVersion keyStackVersion) {
  return keyStackVersion < KeyStackV3 ? 5435 : 999900;
}

uint32_t GetMaxNodeIdReservedCount() { return MaxNodeIdReservedCountFor(CurrentKeyStackVersion().load()); }

NodeIdReservedCount::NodeIdReservedCount(uint32_t count, const Logger& owner) : logger_(owner) { Set(count); }

void NodeIdReservedCount::Set(uint32_t requested) {
  const uint32_t minimum = GetMinNodeIdReservedCount();
  const uint32_t maximum = GetMaxNodeIdReservedCount();
  count_ = requested < minimum ? minimum : (requested > maximum ? maximum : requested);
  if (count_ != requested) {
    ORVIK_LOG_WARNING(logger_, "NodeId reserved count " << requested << " out of range, clamped to " << count_);
  }
  ORVIK_LOG_INFO(logger_, "NodeId reserved count set to: " << count_);
}

NodeId NodeIdReservedCount::GetFirstReservedNodeId() const { return GetMaxAssignableNodeId() - count_; }
