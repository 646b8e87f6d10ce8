// Recognising that the hub has moved past the point from which this client
// can catch up incrementally: its local metadata is then stale.
#pragma once

#include "Common/BasicTypes/Version.h"

class Logger;
class MetaStoreCacheInternal;

/// Compares the start time that the hub reports with each batch of remote
/// changes (history before it may be gone) with the latest hub time this
/// client has seen. Versions compare in their own order (node id first).
/// A start time is reported once: after a detection it becomes the last
/// start time, and the same start time is no longer beyond it. Before Start
/// every check answers false and changes nothing.
///
/// The client synchroniser makes one per connection of its stages. Logger and
/// target are not owned; the target (the cache stage) may be null, and its
/// errors pass out of Check after the detection is logged. One actor's turn
/// at a time; no locks.
class StaleMetadataDetector {
 public:
  StaleMetadataDetector(const Logger& logger, MetaStoreCacheInternal* target) noexcept
      : logger_(&logger), target_(target) {}

  /// The hub time the client starts with becomes the known remote time
  /// (replaced, not raised).
  void Start(const Version& hubTime) noexcept;
  /// Whether `time` lies beyond both the known remote time and the last
  /// remote start time. Changes nothing.
  bool IsStale(const Version& time) const noexcept;
  /// Whether this batch's start time shows stale metadata; when it does,
  /// logs it and has the target mark everything stale. Raises both times to
  /// the given ones.
  bool Check(const Version& remoteStartTime, const Version& knownRemoteTime);
  const Version& GetLastRemoteStartTime() const noexcept { return lastRemoteStartTime_; }
  /// Has the target mark everything cached stale; nothing without a target.
  void NotifyStale();

 private:
  const Logger* logger_;
  MetaStoreCacheInternal* target_;
  Version lastRemoteStartTime_;
  Version knownRemoteTime_;
  bool started_ = false;
};
