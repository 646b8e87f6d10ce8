// Whether the node's changes may go to the hub now. A node whose file locks
// lapsed (its process stopped past the lease, its renewals unanswered) must
// not send what it wrote under them: the hub may have handed the locks on,
// and the next holder's changes would meet a stale copy. The file system
// sets the gate; the client metadata store asks it before each push.
#pragma once

#include <memory>

class PushGate {
 public:
  virtual ~PushGate() = default;
  /// Throws (the reason) when a push must not go now. Called on the metadata
  /// store's turn, read from any thread.
  virtual void CheckPush() const = 0;
  /// Whether the background synchronisation keeps the node's changes back
  /// for now: a change under a lock is on its way (a counter cut to nothing,
  /// its new value not written yet), and what it made so far is no state
  /// the lock's next holder may meet should this node die before its
  /// barrier. The lock's own roads push, and lift this while they do.
  virtual bool HoldsBack() const = 0;
};

/// Served by the client metadata store actor.
class PushGateControl {
 public:
  virtual ~PushGateControl() = default;
  /// Replaces the gate; none lets every push go.
  virtual void SetPushGate(std::shared_ptr<const PushGate> gate) = 0;
};
