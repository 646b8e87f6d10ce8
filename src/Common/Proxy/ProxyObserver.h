// Relays "the proxy resolution of this endpoint has finished" from the proxy
// resolver's task threads to the owner of both, on a thread of its own, so the
// owner is neither blocked by nor called back inside a resolution.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Utils/AsioIpFwd.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"

/// What the proxy resolver tells about finished resolutions.
class ProxyObserverBase {
 public:
  /// The resolution for `endpoint` has finished. Any thread, any time (also
  /// before Start and after Stop).
  virtual void NotifyResolved(const TcpEndpoint& endpoint) = 0;
  virtual ~ProxyObserverBase() = default;
  /// Starts delivering notifications to `onResolved`, on the observer's own
  /// thread. Owner only.
  virtual void Start(std::function<void(const TcpEndpoint&)> onResolved) = 0;
  /// Stops delivering; returns when the observer thread has ended. Owner only.
  virtual void Stop() = 0;
};

/// The observer of a proxy resolver's owner. Notifications queue in order and
/// are delivered in batches by one thread between Start and Stop; several
/// notifications before the thread wakes make one batch. The callback runs
/// with no lock of the observer held, so it may notify again or call into the
/// resolver. Owned through std::shared_ptr (resolution tasks hold copies); the
/// owner stops it before releasing it.
class ProxyObserver : public ProxyObserverBase, private Logger {
 public:
  /// `name` is the owner's (its resolver's name) and prefixes every log line.
  explicit ProxyObserver(const std::string& name);
  ~ProxyObserver() override;

  ProxyObserver(const ProxyObserver&) = delete;
  ProxyObserver& operator=(const ProxyObserver&) = delete;

  void NotifyResolved(const TcpEndpoint& endpoint) override;

  /// Starts the observer thread; while it runs, a second Start only logs and
  /// drops its callback. Notifications queued before are delivered at once.
  /// When the callback throws, the thread logs "onResolved raised: " with
  /// the error and goes on with the next notification.
  void Start(std::function<void(const TcpEndpoint&)> onResolved) override;

  /// Wakes the thread, which delivers what was queued when it wakes (or
  /// finishes the batch in hand) and ends, and joins it. Only logs when not
  /// running.
  void Stop() override;

 private:
  struct WakeUp;

  void Run(std::function<void(const TcpEndpoint&)> onResolved);
  void Signal();

  const std::string name_;
  std::thread thread_;
  const std::unique_ptr<WakeUp> wakeUp_;
  SpinLock pendingLock_;
  std::vector<TcpEndpoint> pendingEndpoints_ GUARDED_BY(pendingLock_);
  std::atomic<bool> running_{false};
};
