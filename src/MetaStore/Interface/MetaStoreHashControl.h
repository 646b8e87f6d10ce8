// The integrity-hash stage's statistics and the interface through which the
// store asks for them; defined here so that the store finds the stage by its
// interface without depending on the stage's own area.
#pragma once

#include <array>
#include <cstdint>

/// Totals of the integrity-hash stage since it was built.
class IntegrityCheckData {
 public:
  /// Keys digested by every full computation together.
  uint64_t checkedKeys = 0;
  /// Duration of the last full computation, whole milliseconds.
  uint64_t lastCheckDurationMs = 0;
  /// Update entries folded in by commits.
  uint64_t updatedEntries = 0;
  /// Result of the last full computation; zeros before the first.
  std::array<uint8_t, 16> lastCheckChecksum{};
};

class MetaStoreHashControl {
 public:
  virtual ~MetaStoreHashControl() = default;
  virtual IntegrityCheckData GetIntegrityCheckData() = 0;
};
