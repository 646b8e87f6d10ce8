#include "FileSystem/Facade/OpTimeoutManager.h"

#include <utility>

namespace {

int64_t ElapsedMs(int64_t now, int64_t start) { return (now - start) / 1000000; }

}  // namespace

OpTimeoutManager::OpContext::OpContext(std::shared_ptr<Operation> operation, OpTimeoutManager* manager) noexcept
    : operation_(std::move(operation)), manager_(manager) {}

OpTimeoutManager::OpContext::~OpContext() { manager_->Unregister(operation_); }

int64_t OpTimeoutManager::OpContext::Start() const noexcept { return operation_->start; }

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
  for (const std::shared_ptr<Operation>& operation : operations_) {
    operation->inList = false;
  }
  operations_.clear();
}

int64_t OpTimeoutManager::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time_->SystemNow().time_since_epoch()).count();
}

void OpTimeoutManager::Start() {
  SpinLockGuard guard(lock_);
  if (!enabled_.load(std::memory_order_relaxed)) {
    operations_.clear();
    enabled_.store(true, std::memory_order_release);
  }
}

std::shared_ptr<OpTimeoutManager::OpContext> OpTimeoutManager::StartOperation(Callback callback) {
  if (!enabled_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  auto operation = std::make_shared<Operation>();
  operation->timeoutMs = timeoutMs_;
  operation->opId = lastOpId_.fetch_add(1, std::memory_order_relaxed) + 1;
  operation->start = Now();
  operation->callback = std::move(callback);
  {
    SpinLockGuard guard(lock_);
    if (!enabled_.load(std::memory_order_relaxed)) {
      return nullptr;
    }
    operation->position = operations_.insert(operations_.end(), operation);
    operation->inList = true;
  }
  CheckTimeouts(Now());
  return std::make_shared<OpContext>(std::move(operation), this);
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
  while (!operations_.empty()) {
    const std::shared_ptr<Operation> front = operations_.front();
    const int64_t elapsed = ElapsedMs(now, front->start);
    if (elapsed < front->timeoutMs) {
      return;
    }
    if (front->callback) {
      front->callback(front->opId, std::chrono::milliseconds(elapsed), "checkTimeout");
    }
    front->inList = false;
    operations_.pop_front();
  }
}

void OpTimeoutManager::Unregister(const std::shared_ptr<Operation>& operation) {
  {
    SpinLockGuard guard(lock_);
    if (operation->inList) {
      operations_.erase(operation->position);
      operation->inList = false;
    }
  }
  CheckTimeouts(Now());
  const int64_t elapsed = ElapsedMs(Now(), operation->start);
  if (elapsed >= operation->timeoutMs && operation->callback) {
    operation->callback(operation->opId, std::chrono::milliseconds(elapsed), "exit");
  }
}
