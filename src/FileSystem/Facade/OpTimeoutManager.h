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
#include <optional>

#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/SpinLock.h"

/// Any thread registers and ends operations, several at once. Every report
/// runs without the manager's spin lock (a report writes a log line, which
/// may block): a scan takes the overdue operations out of the list under the
/// lock and reports them after it, and an operation whose report is under
/// way ends only once that report has returned (its callback may reach into
/// the ending thread's frame). The "exit" report runs on the ending thread.
/// A callback must not end the operation it reports. The manager must
/// outlive every context it handed out.
///
/// A registration allocates nothing: the operation's record lives in the
/// context, which the caller keeps where it likes (the facade keeps it on
/// its stack), and the list links the records themselves.
class OpTimeoutManager {
 public:
  /// (registration number, elapsed time, check point "checkTimeout" or
  /// "exit"); must not throw.
  using Callback = std::function<void(uint64_t opId, std::chrono::milliseconds elapsed, const char* checkPoint)>;

  /// One registered operation; its list fields are guarded by the manager's
  /// lock.
  struct Operation {
    int64_t timeoutMs = 0;
    uint64_t opId = 0;
    int64_t start = 0;
    Callback callback;
    Operation* previous = nullptr;
    Operation* next = nullptr;
    bool inList = false;
    /// Set under the lock when a scan takes the operation out of the list
    /// to report it, cleared by the scan once the report has returned.
    std::atomic<bool> reporting{false};
  };

  /// One registered operation for as long as it lives; its end unregisters
  /// the operation and reports it when it is overdue. It stays where it was
  /// made: the manager's list points at it.
  class OpContext {
   public:
    ~OpContext();
    OpContext(const OpContext&) = delete;
    OpContext& operator=(const OpContext&) = delete;

    /// When the operation was registered, system-clock nanoseconds.
    int64_t Start() const noexcept { return operation_.start; }
    /// Ends the registration at `now`, a reading of the manager's clock
    /// that the caller has just taken for its own end of the operation; the
    /// destructor then does nothing.
    void EndAt(int64_t now);

    /// Made by StartOperation, which fills in the record.
    explicit OpContext(OpTimeoutManager* manager) noexcept : manager_(manager) {}

   private:
    friend class OpTimeoutManager;
    Operation operation_;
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
  /// Registers an operation into `context` (emptied first); `context` stays
  /// empty while the manager is not enabled: the operation runs unwatched.
  /// The context must not move while it holds the registration.
  void StartOperation(Callback callback, std::optional<OpContext>* context);

  int64_t TimeoutMs() const noexcept { return timeoutMs_; }
  int64_t ScanIntervalMs() const noexcept { return scanIntervalMs_; }
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  /// The manager's system clock in nanoseconds since the epoch.
  int64_t Now() const;

 private:
  void CheckTimeouts(int64_t now);
  /// Removes the overdue operations at the list's front and returns them,
  /// linked through `next` in start order, each marked as being reported.
  Operation* TakeOverdueLocked(int64_t now) REQUIRES(lock_);
  /// Reports what TakeOverdueLocked took ("checkTimeout"), without the lock.
  static void ReportOverdue(Operation* overdue, int64_t now);
  /// Ends the operation; `now` is the manager's clock at its end.
  void Unregister(Operation* operation, int64_t now);
  void AppendLocked(Operation* operation) REQUIRES(lock_);
  void RemoveLocked(Operation* operation) REQUIRES(lock_);

  // Set in the constructor, then read-only.
  const int64_t timeoutMs_;
  const int64_t scanIntervalMs_;
  const TimeSourcePtr time_;

  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> lastOpId_{0};
  std::atomic<bool> scanning_{false};
  std::atomic<int64_t> lastScan_{0};

  SpinLock lock_;
  // The registered operations in start order, linked through their records.
  Operation* first_ GUARDED_BY(lock_) = nullptr;
  Operation* last_ GUARDED_BY(lock_) = nullptr;
};
