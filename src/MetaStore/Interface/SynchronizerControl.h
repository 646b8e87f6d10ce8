// The metadata synchroniser as its users reach it (the configuration manager
// among them): one synchronisation on request. The synchroniser serves it.
#pragma once

/// The control interface of the metadata synchroniser.
class SynchronizerControl {
 public:
  virtual ~SynchronizerControl() = default;
  /// Runs one synchronisation with the hub and returns when it has finished.
  virtual void Synchronize() = 0;
  /// Stops further synchronisation; returns once a running one has stopped.
  virtual void SuspendSync() = 0;
  /// Allows synchronisation again and runs one at once.
  virtual void ResumeSync() = 0;
};
