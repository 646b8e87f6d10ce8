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
};

/// Served by the client metadata store actor.
class PushGateControl {
 public:
  virtual ~PushGateControl() = default;
  /// Replaces the gate; none lets every push go.
  virtual void SetPushGate(std::shared_ptr<const PushGate> gate) = 0;
};
