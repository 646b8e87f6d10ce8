// The metadata synchroniser as its users reach it (the configuration manager
// among them): one synchronisation on request, and how far it has come. The
// synchroniser serves it.
#pragma once

#include <cstdint>

/// The control interface of the metadata synchroniser.
class SynchronizerControl {
 public:
  /// How far the synchroniser has come.
  struct SyncStatus {
    /// 1 while full synchronisation mode is on, else 0.
    int32_t fullSyncActive = 0;
    /// An estimate from 0 to 100.
    int32_t progressPercent = 0;
  };

  virtual ~SynchronizerControl() = default;
  /// Runs one synchronisation with the hub and returns when it has finished.
  virtual void Synchronize() = 0;
  /// Returns once what this node committed before the call is at the hub:
  /// a push of its own that pulls nothing first, or one that began after
  /// the call, which the calls waiting meanwhile share.
  virtual void Push() { Synchronize(); }
  /// Stops further synchronisation; returns once a running one has stopped.
  virtual void SuspendSync() = 0;
  /// Allows synchronisation again and runs one at once.
  virtual void ResumeSync() = 0;
  virtual SyncStatus GetSyncStatus() const = 0;
};
