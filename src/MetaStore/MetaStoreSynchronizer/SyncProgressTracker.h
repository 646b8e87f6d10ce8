// The progress of a synchronisation as a percentage for status reports.
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"

class Logger;

/// Positions a run between a base and a target sync time and reports how far
/// the current position got. Only the counters of the Versions count; node
/// ids are ignored. Idle at 100 percent: the next SetTarget starts a new run
/// from the lower of the floor and the current position; while a run is in
/// progress SetTarget keeps its base, so the percentage does not jump back
/// when the target moves. A current position below the base or beyond the
/// target gives 100. The logger (not owned) receives one trace line per
/// change. Used on one actor's turn; no locks.
class SyncProgressTracker {
 public:
  explicit SyncProgressTracker(const Logger& logger) noexcept : logger_(&logger) {}

  uint32_t GetPercentage() const noexcept { return percentage_; }
  /// Starts afresh: sets all three, rebases and updates.
  void Start(const Version& floor, const Version& target, const Version& current);
  /// `floor` is the lowest position the owner knows of (the client passes
  /// the hub's GC time).
  void SetTarget(const Version& floor, const Version& target);
  void SetCurrent(const Version& current);
  /// Moves the current position to the target.
  void Complete();

 private:
  void Rebase() noexcept;
  void Update();

  const Logger* logger_;
  uint32_t percentage_ = 100;
  Version base_;
  Version target_;
  Version current_;
  Version floor_;
};
