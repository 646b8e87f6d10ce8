// The one-time start of the snapshot stage, which the store runs when it is
// opened.
#pragma once

class SnapshotManagerControl {
 public:
  virtual ~SnapshotManagerControl() = default;
  /// Reads the stored list of snapshots; until then the stage's snapshot
  /// operations refuse.
  virtual void LoadSnapshots() = 0;
};
