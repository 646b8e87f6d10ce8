#include "Common/Kelsum/NodeIndexLimiter.h"

#include "Common/BasicTypes/Version.h"

uint32_t NodeIndexLimiter::DefaultReservedCount() { return GetNodeIdSize() == 4 ? 999900 : 5435; }

NodeIndexLimiter::NodeIndexLimiter(uint32_t defaultReservedCount, const Logger* logger)
    : defaultReservedCount_(defaultReservedCount), reservedCount_(defaultReservedCount), logger_(logger) {}

uint32_t NodeIndexLimiter::GetMaxNodeIndex() const {
  const NodeId max = GetMaxAssignableNodeId();
  return max > reservedCount_ ? max - reservedCount_ : 0;
}

void NodeIndexLimiter::SetReservedCount(int64_t count) {
  const auto requested = static_cast<uint32_t>(static_cast<uint64_t>(count));
  uint32_t value = requested;
  if (value < kMinReservedCount) {
    value = kMinReservedCount;
  } else if (value > defaultReservedCount_) {
    value = defaultReservedCount_;
  }
  if (value != requested) {
    ORVIK_LOG_WARNING(*logger_, "NodeId reserved count " << count << " out of range, clamped to " << value);
  }
  reservedCount_ = value;
  ORVIK_LOG_INFO(*logger_, "NodeId reserved count set to: " << value);
}
