// Full synchronisation mode of the key-store synchroniser. The hub collects
// deletion records once they are old enough and reports how far it has
// collected (its GC time) with every fetch. A client whose sync time does not
// cover that GC time may have missed deletions, so it walks the hub's whole
// key store up to a limit and lets its local store delete what the hub no
// longer holds. This object decides when that mode starts, restarts (the hub
// collected again meanwhile) and ends, and keeps the limit persistent so that
// a restarted process resumes an unfinished run. It also keeps the window of
// the full-sync fetches (start, end and the GC time sent), which moves on
// only once a reply has been handled: a pass that fails with a fetch
// unanswered or a batch unapplied leaves the window where it stood, and the
// next pass asks for the same batch again.
//
// Threading: no lock; every call runs in the synchroniser's actor turns. The
// limit is stored and loaded through the two functions given at
// construction, which may suspend the calling actor call (they are awaited
// self-calls of the synchroniser); their failures pass to the caller, with
// the fields set before the call left as they are.
#pragma once

#include <functional>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/V3/VersionedKeyStore/FullSyncUpdater.h"

namespace V3 {

class FullSyncState {
 public:
  using StoreLimit = std::function<void(const VersionVector& limit)>;
  using LoadLimit = std::function<VersionVector()>;

  FullSyncState(NodeId nodeId, StoreLimit storeLimit, LoadLimit loadLimit);

  /// At the synchroniser's start: a stored non-empty limit turns the mode on
  /// again (without storing it again).
  void RestoreFullSync();
  /// For every incremental reply. A changed GC time starts the mode when the
  /// local sync time does not cover it, and restarts a running one; the
  /// limit is the local sync time with the own node's entry at what the hub
  /// holds of it (`hubCurrentTime`).
  void UpdateHubGcTime(const VersionVector& localSyncTime, const VersionVector& newGcTime,
                       const VersionVector& hubCurrentTime);
  /// For every full-sync reply: true when the batch must be dropped because
  /// the mode restarted or the hub collected while the fetch ran.
  bool ShouldIgnoreFullSyncBatch(const VersionVector& localSyncTime, const VersionVector& sentGcTime,
                                 const VersionVector& replyGcTime, const VersionVector& hubCurrentTime);
  /// Before every full-sync fetch: the window it asks for. After a
  /// (re)start that is the whole limit (start at counter 0 for each of its
  /// nodes) with the hub GC time; otherwise where the last handled reply
  /// left it.
  void PrepareFullSyncFetch(VersionVector& start, VersionVector& end, VersionVector& gcTime);
  /// After the local store applied a batch; the nil progress ends the run.
  void OnFullSyncProgress(const Version& progress, const FullSyncStats& batch);
  /// After a full-sync reply was dropped or its batch applied: the next
  /// fetch goes on from the window as the reply left it. Nothing changes
  /// while the mode is off or a (re)start has not been fetched yet.
  void OnFullSyncReplyHandled(const VersionVector& start, const VersionVector& end, const VersionVector& gcTime);

  bool IsActive() const { return active_; }
  const VersionVector& Limit() const { return limit_; }
  const Version& Progress() const { return progress_; }
  const FullSyncStats& Stats() const { return stats_; }
  const VersionVector& HubGcTime() const { return hubGcTime_; }

 private:
  VersionVector ComputeFullSyncLimit(const VersionVector& localSyncTime, const VersionVector& hubCurrentTime) const;
  bool ShouldStartFullSync(bool gcTimeChanged, const VersionVector& localSyncTime,
                           const VersionVector& newGcTime) const;
  bool TryStartFullSync(const VersionVector& localSyncTime, const VersionVector& hubCurrentTime);
  void StartFullSync(const VersionVector& limit, bool store);
  void FinishFullSync();
  // The whole limit with the hub GC time as the next window.
  void ResetWindow();

  Logger logger_;
  NodeId nodeId_;
  StoreLimit storeLimit_;
  LoadLimit loadLimit_;
  VersionVector hubGcTime_;
  Version progress_;
  FullSyncStats stats_;
  bool active_ = false;
  VersionVector limit_;
  bool progressReset_ = false;
  // The next full-sync fetch's window.
  VersionVector windowStart_;
  VersionVector windowEnd_;
  VersionVector windowGcTime_;
};

}  // namespace V3
