// The metadata synchroniser as its users reach it (the configuration manager
// among them): one synchronisation on request. The synchroniser serves it.
#pragma once

/// The control interface of the metadata synchroniser.
class SynchronizerControl {
 public:
  virtual ~SynchronizerControl() = default;
  /// Runs one synchronisation with the hub and returns when it has finished.
  virtual void Synchronize() = 0;
};
