#include "FileSystem/Facade/OpTimeoutManager.h"

#include <utility>

namespace {

int64_t ElapsedMs(int64_t now, int64_t start) { return (now - start) / 1000000; }

}  // namespace

OpTimeoutManager::OpContext::~OpContext() {
  if (manager_ != nullptr) {
    manager_->Unregister(&operation_);
  }
}

OpTimeoutManager::OpTimeoutManager(int64_t timeoutMs, TimeSourcePtr time)
    : timeoutMs_(timeoutMs),
      scanIntervalMs_(timeoutMs / 4 == 0 ? 1 : timeoutMs / 4),
      time_(OrRealTime(std::move(time))) {}

OpTimeoutManager::~OpTimeoutManager() {
  SpinLockGuard guard(lock_);
  if (!enabled_.load(std::memory_order_relaxed)) {
    return;
  }
  enabled_.store(false, std::memory_order_release);
  ReportOverdueLocked(Now());
  while (first_ != nullptr) {
    RemoveLocked(first_);
  }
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
  if (scanning_.exchange(true, std::memory_order_acquire)) {
    return;
  }
  SpinLockGuard guard(lock_);
  ReportOverdueLocked(now);
  lastScan_.exchange(now, std::memory_order_relaxed);
  scanning_.store(false, std::memory_order_release);
}

void OpTimeoutManager::ReportOverdueLocked(int64_t now) {
  // The list is in start order and every operation has the same threshold,
  // so the first one that is not overdue ends the walk.
  while (first_ != nullptr) {
    Operation* front = first_;
    const int64_t elapsed = ElapsedMs(now, front->start);
    if (elapsed < front->timeoutMs) {
      return;
    }
    if (front->callback) {
      front->callback(front->opId, std::chrono::milliseconds(elapsed), "checkTimeout");
    }
    RemoveLocked(front);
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

void OpTimeoutManager::Unregister(Operation* operation) {
  {
    SpinLockGuard guard(lock_);
    if (operation->inList) {
      RemoveLocked(operation);
    }
  }
  // One reading serves the scan and the operation's own end.
  const int64_t now = Now();
  CheckTimeouts(now);
  const int64_t elapsed = ElapsedMs(now, operation->start);
  if (elapsed >= operation->timeoutMs && operation->callback) {
    operation->callback(operation->opId, std::chrono::milliseconds(elapsed), "exit");
  }
}
