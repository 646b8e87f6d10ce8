/*
 * Watches running operations for a shared time limit without a thread of its own: scans run on the
 * threads that start and end operations, and on the one that destroys the manager. Each
 * operation's record lives inside its caller's context and is linked into a list guarded by a spin
 * lock. A scan unlinks overdue records under that lock and calls their callbacks after releasing
 * it. Ending an operation therefore waits until a report on its record is finished.
 */
#include "FileSystem/Facade/OpTimeoutManager.h"

#include <thread>
#include <utility>

namespace {

// Nanoseconds in, whole milliseconds out, rounded toward zero: 1999999 ns counts as 1 ms.
int64_t ElapsedMs(int64_t now, int64_t start) { return (now - start) / 1000000; }

}  // namespace

OpTimeoutManager::OpContext::~OpContext() {
  if (manager_ != nullptr) {
    manager_->Unregister(&operation_, manager_->Now());
  }
}

// Clears the manager before unregistering, so the destructor does not end the operation a second
// time. The caller supplies the end time, which saves a clock reading.
void OpTimeoutManager::OpContext::EndAt(int64_t now) {
  if (manager_ != nullptr) {
    std::exchange(manager_, nullptr)->Unregister(&operation_, now);
  }
}

// Scans are spaced a quarter of the limit apart, at least 1 ms: 2000 gives 500, while 3 would give
// 0 and becomes 1.
OpTimeoutManager::OpTimeoutManager(int64_t timeoutMs, TimeSourcePtr time)
    : timeoutMs_(timeoutMs),
      scanIntervalMs_(timeoutMs / 4 == 0 ? 1 : timeoutMs / 4),
      time_(OrRealTime(std::move(time))) {}

OpTimeoutManager::~OpTimeoutManager() {
  Operation* overdue = nullptr;
  const int64_t now = Now();
  {
    SpinLockGuard guard(lock_);
    if (!enabled_.load(std::memory_order_relaxed)) {
      return;
    }
    enabled_.store(false, std::memory_order_release);
    // Operations already overdue still get their report; the others are dropped silently.
    overdue = TakeOverdueLocked(now);
    while (first_ != nullptr) {
      RemoveLocked(first_);
    }
  }
  ReportOverdue(overdue, now);
}

int64_t OpTimeoutManager::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time_->SystemNow().time_since_epoch()).count();
}

void OpTimeoutManager::Start() {
  SpinLockGuard guard(lock_);
  if (!enabled_.load(std::memory_order_relaxed)) {
    while (first_ != nullptr) {
      RemoveLocked(first_);
    }
    enabled_.store(true, std::memory_order_release);
  }
}

void OpTimeoutManager::StartOperation(Callback callback, std::optional<OpContext>* context) {
  context->reset();
  if (!enabled_.load(std::memory_order_acquire)) {
    return;
  }
  OpContext& made = context->emplace(this);
  Operation& operation = made.operation_;
  operation.timeoutMs = timeoutMs_;
  operation.opId = lastOpId_.fetch_add(1, std::memory_order_relaxed) + 1;
  // One reading serves the start and the scan: they are the same moment.
  const int64_t now = Now();
  operation.start = now;
  operation.callback = std::move(callback);
  {
    SpinLockGuard guard(lock_);
    // Checked again under the lock, because the manager may have been disabled since the first
    // check and its list emptied; a record linked now would stay behind.
    if (!enabled_.load(std::memory_order_relaxed)) {
      made.manager_ = nullptr;
    } else {
      AppendLocked(&operation);
    }
  }
  if (made.manager_ == nullptr) {
    context->reset();
    return;
  }
  CheckTimeouts(now);
}

void OpTimeoutManager::CheckTimeouts(int64_t now) {
  if (ElapsedMs(now, lastScan_.load(std::memory_order_relaxed)) < scanIntervalMs_) {
    return;
  }
  // One scan at a time; a second thread moves on instead of waiting.
  if (scanning_.exchange(true, std::memory_order_acquire)) {
    return;
  }
  Operation* overdue = nullptr;
  {
    SpinLockGuard guard(lock_);
    overdue = TakeOverdueLocked(now);
    lastScan_.exchange(now, std::memory_order_relaxed);
  }
  ReportOverdue(overdue, now);
  scanning_.store(false, std::memory_order_release);
}

OpTimeoutManager::Operation* OpTimeoutManager::TakeOverdueLocked(int64_t now) {
  Operation* taken = nullptr;
  Operation* takenLast = nullptr;
  // The list is in start order and every operation has the same threshold,
  // so the first one that is not overdue ends the walk.
  while (first_ != nullptr) {
    Operation* front = first_;
    // With a limit of 1000 ms and starts at 0, 400 and 900, a scan at 1500 takes the first two and
    // stops at the third, which has run 600.
    if (ElapsedMs(now, front->start) < front->timeoutMs) {
      break;
    }
    RemoveLocked(front);
    // Set under the lock, so an ending operation finds its record either still linked or marked as
    // being reported.
    front->reporting.store(true, std::memory_order_relaxed);
    (takenLast != nullptr ? takenLast->next : taken) = front;
    takenLast = front;
  }
  return taken;
}

void OpTimeoutManager::ReportOverdue(Operation* overdue, int64_t now) {
  while (overdue != nullptr) {
    Operation* operation = overdue;
    // Read before the mark is cleared: from then on the operation may end
    // and its record go.
    overdue = operation->next;
    operation->next = nullptr;
    if (operation->callback) {
      operation->callback(operation->opId, std::chrono::milliseconds(ElapsedMs(now, operation->start)),
                          "checkTimeout");
    }
    // The last access to the record, since its owner may destroy it from here on.
    operation->reporting.store(false, std::memory_order_release);
  }
}

void OpTimeoutManager::AppendLocked(Operation* operation) {
  operation->previous = last_;
  operation->next = nullptr;
  if (last_ != nullptr) {
    last_->next = operation;
  } else {
    first_ = operation;
  }
  last_ = operation;
  operation->inList = true;
}

void OpTimeoutManager::RemoveLocked(Operation* operation) {
  (operation->previous != nullptr ? operation->previous->next : first_) = operation->next;
  (operation->next != nullptr ? operation->next->previous : last_) = operation->previous;
  operation->previous = nullptr;
  operation->next = nullptr;
  operation->inList = false;
}

void OpTimeoutManager::Unregister(Operation* operation, int64_t now) {
  {
    SpinLockGuard guard(lock_);
    // A scan may have unlinked the record already.
    if (operation->inList) {
      RemoveLocked(operation);
    }
  }
  // A scan that took the operation out reports it without the lock; its
  // callback may still read what this ending frame holds. Reports are
  // rare and short.
  while (operation->reporting.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  // One reading serves the scan and the operation's own end.
  CheckTimeouts(now);
  const int64_t elapsed = ElapsedMs(now, operation->start);
  // An operation that a scan has reported is reported again here, now with its full duration.
  if (elapsed >= operation->timeoutMs && operation->callback) {
    operation->callback(operation->opId, std::chrono::milliseconds(elapsed), "exit");
  }
}
