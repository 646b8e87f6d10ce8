// The client's actor for the hub's key-range locking service
// "KeyRangeLockingService": every operation of the interface becomes one
// service request (a lock with a wait, a series of them).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "Service/ServiceBase/ProxyBase.h"

namespace KeyRangeLocking {

/// Lock and ListLockedRanges wait for the service; Unlock, UnlockRanges and
/// RenewLock hand their request over and return (their outcome, a missing
/// connection included, is never reported). A refused lock is the result
/// not granted, never an exception. Ids, deadlines, connection loss, tokens
/// and stopping are the ProxyBase's; see there for the threading.
class KeyRangeLockingProxy : public ProxyBase<KeyRangeLockingBase> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;
  /// The pause between the attempts of a lock with a wait.
  static constexpr int64_t kRetryPauseMilliseconds = 50;
  /// What every listed range reports, whatever the service sent.
  static constexpr uint64_t kListedRetentionTime = 60;

  /// `service`: the hub's "KeyRangeLockingService" of the kelsum; `session`:
  /// the server session, the source of heartbeats and session tokens (may be
  /// empty).
  KeyRangeLockingProxy(const ActorRef& service, const ActorRef& session,
                       const Throttler::Limits& throttlerLimits = kDefaultThrottlerLimits);
  ~KeyRangeLockingProxy() override;

  /// More than kMaxRangesPerLock ranges throw InvalidArgumentException
  /// (nothing sent). Throws TransportException "Transport failure." when the
  /// connection is down (nothing sent). With a waitTime, refused attempts are repeated
  /// every 50 ms until granted, until less than 50 ms of the wait remain, or
  /// until the proxy stops. Each attempt's request times out after
  /// `timeout` seconds (30 when 0). Other failures: those of ProxyBase.
  LockResult Lock(const LockParams& params) override;
  void Unlock(NodeId node) override;
  void Unlock(const LockOwner& owner) override;
  /// An empty list still sends an (empty) release.
  void UnlockRanges(const std::vector<UnlockRangeParams>& ranges) override;
  /// Failures, also of a connection that is down: those of ProxyBase.
  std::vector<LockRangeParams> ListLockedRanges() override;
  void RenewLock(NodeId node) override;

  // The connection and stop states that Lock consults.
  void OnHeartbeat(bool connected) override;
  void OnStop() override;

 private:
  LockResult LockOnce(const LockParams& params);
  LockResult LockWithWait(const LockParams& params);
  // Hands a request without answer to the service; nothing when the
  // connection is down.
  template <typename Fill>
  void Post(Fill&& fill);

  // Owner actor only.
  bool connected_ = true;
  bool stopping_ = false;
};

/// Whether a response to a LOCK request grants it; an answer without the
/// extension or its lock answer does not.
LockResult LockResultOf(const ResponseMessage& response);
/// The ranges of a response to LIST_LOCKED_RANGES in the service's order,
/// each with retentionTime 60; an answer without list is an empty one.
std::vector<LockRangeParams> LockedRangesOf(const ResponseMessage& response);

/// Makes a KeyRangeLockingProxy for the actor system's create call.
Actor* CreateKeyRangeLockingProxy(const ActorRef& service, const ActorRef& session);

}  // namespace KeyRangeLocking
