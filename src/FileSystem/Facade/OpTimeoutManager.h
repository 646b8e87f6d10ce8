// Reports facade operations that outlive the input/output timeout, without a
// thread or a timer of its own: each registration and each end of an
// operation checks, at most once per scan interval, whether the oldest
// registered operations are overdue. An overdue operation is reported once
// while it runs ("checkTimeout") and once more when it ends ("exit"); it is
// never failed, cancelled or delayed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/SpinLock.h"

/// Any thread registers and ends operations, several at once. Report
/// callbacks of a scan run under the manager's spin lock (they must neither
/// register nor end an operation); the "exit" report runs on the ending
/// thread without it. The manager must outlive every context it handed out.
class OpTimeoutManager : public std::enable_shared_from_this<OpTimeoutManager> {
 public:
  /// (registration number, elapsed time, check point "checkTimeout" or
  /// "exit"); must not throw.
  using Callback = std::function<void(uint64_t opId, std::chrono::milliseconds elapsed, const char* checkPoint)>;

  struct Operation;

  /// One registered operation for as long as it lives; its end unregisters
  /// the operation and reports it when it is overdue.
  class OpContext {
   public:
    OpContext(std::shared_ptr<Operation> operation, OpTimeoutManager* manager) noexcept;
    ~OpContext();
    OpContext(const OpContext&) = delete;
    OpContext& operator=(const OpContext&) = delete;

    /// When the operation was registered, system-clock nanoseconds.
    int64_t Start() const noexcept;

   private:
    std::shared_ptr<Operation> operation_;
    OpTimeoutManager* manager_;
  };

  /// A threshold of `timeoutMs`, scanned every quarter of it (at least every
  /// millisecond); disabled until Start. `time` gives the system clock; null:
  /// the machine's.
  explicit OpTimeoutManager(int64_t timeoutMs, TimeSourcePtr time = nullptr);
  /// Reports what is overdue ("checkTimeout") and forgets the rest.
  ~OpTimeoutManager();
  OpTimeoutManager(const OpTimeoutManager&) = delete;
  OpTimeoutManager& operator=(const OpTimeoutManager&) = delete;

  void Start();
  /// Null while the manager is not enabled: the operation runs unwatched.
  std::shared_ptr<OpContext> StartOperation(Callback callback);

  int64_t TimeoutMs() const noexcept { return timeoutMs_; }
  int64_t ScanIntervalMs() const noexcept { return scanIntervalMs_; }
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  /// The manager's system clock in nanoseconds since the epoch.
  int64_t Now() const;

 private:
  void CheckTimeouts(int64_t now);
  /// Reports and removes the overdue operations at the list's front.
  void ReportOverdueLocked(int64_t now) REQUIRES(lock_);
  void Unregister(const std::shared_ptr<Operation>& operation);

  // Set in the constructor, then read-only.
  const int64_t timeoutMs_;
  const int64_t scanIntervalMs_;
  const TimeSourcePtr time_;

  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> lastOpId_{0};
  std::atomic<bool> scanning_{false};
  std::atomic<int64_t> lastScan_{0};

  SpinLock lock_;
  std::list<std::shared_ptr<Operation>> operations_ GUARDED_BY(lock_);
};

/// One registered operation; its list fields are guarded by the manager's
/// lock.
struct OpTimeoutManager::Operation {
  int64_t timeoutMs = 0;
  uint64_t opId = 0;
  int64_t start = 0;
  Callback callback;
  std::list<std::shared_ptr<Operation>>::iterator position;
  bool inList = false;
};
