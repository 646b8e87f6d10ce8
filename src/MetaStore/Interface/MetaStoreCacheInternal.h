// What the client synchroniser asks of the metadata cache stage beside the
// stage interfaces: dropping trust in everything cached so far once the hub
// has moved past the point this client can catch up from.
#pragma once

/// Served by the cache stage on the metadata-store actor's turn.
class MetaStoreCacheInternal {
 public:
  virtual ~MetaStoreCacheInternal() = default;
  /// Marks every cached range stale, so that it is fetched again before it
  /// is read.
  virtual void MarkAllStale() = 0;
  /// Returns once the fetches the cache has sent to the hub are answered;
  /// the synchroniser waits for them after each of its own hub calls. A
  /// cache that fetches nothing has nothing to wait for.
  virtual void AwaitOutstandingFetches() {}
};
