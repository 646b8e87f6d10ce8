#include "Common/Logging/CoalescingLogger.h"

#include <chrono>
#include <functional>
#include <utility>

#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/OwnThreads.h"

namespace {

constexpr uint64_t kProcessWideIntervalMs = 30 * 60 * 1000;

}  // namespace

void CoalescedArguments::Add(std::string argument) {
  if (arguments_.size() >= kMaxArguments) {
    more_ = true;
    return;
  }
  arguments_.push_back(std::move(argument));
}

std::string CoalescedArguments::ToString() const {
  std::string text;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    text += arguments_[i];
  }
  if (more_) {
    text += ",...";
  }
  return text;
}

std::size_t CoalescingLogger::MessageKeyHash::operator()(const MessageKey& key) const noexcept {
  return std::hash<std::string>()(key.text) * 31 + key.priority;
}

CoalescingLogger::CoalescingLogger(const Logger& target, uint64_t intervalMs)
    : target_(target), intervalMs_(intervalMs), thread_(StartOwnThread([this] { Run(); })) {}

CoalescingLogger::~CoalescingLogger() { Stop(); }

CoalescingLogger& CoalescingLogger::Instance() {
  // Built after the LoggingSystem, so it is destroyed (and flushed) before it.
  static CoalescingLogger instance(LoggingSystem::Instance(), kProcessWideIntervalMs);
  return instance;
}

void CoalescingLogger::Coalesce(const MessageKey& key, const std::string& argument) {
  ThreadMutexLock lock(tableMutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // Written under the lock so that threads meeting the same message
    // together write it only once per interval.
    ORVIK_LOG(target_, static_cast<LogLevel>(key.priority), key.text << ' ' << argument);
    it = pending_.emplace(key, PendingMessage{}).first;
  }
  it->second.arguments.Add(argument);
  ++it->second.count;
}

void CoalescingLogger::Flush() {
  PendingTable taken;
  {
    ThreadMutexLock lock(tableMutex_);
    taken.swap(pending_);
  }
  for (const auto& [key, message] : taken) {
    if (message.count < 2) {
      continue;  // its only occurrence was written already
    }
    ORVIK_LOG(
        target_, static_cast<LogLevel>(key.priority),
        key.text << " (arguments: " << message.arguments.ToString() << ") [occurred " << message.count << " times]");
  }
}

void CoalescingLogger::Run() {
  ThreadMutexLock lock(threadMutex_);
  while (!stop_.load(std::memory_order_acquire)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs_);
    if (wake_.wait_until(lock.Native(), deadline, [this] { return stop_.load(std::memory_order_acquire); })) {
      break;
    }
    lock.Unlock();
    Flush();
    lock.Lock();
  }
  // The stop is complete: later messages are handled again (first
  // occurrences written at once), they only miss the summaries.
  stop_.store(false, std::memory_order_release);
  lock.Unlock();
  Flush();
}

void CoalescingLogger::Stop() {
  {
    ThreadMutexLock lock(threadMutex_);
    if (!stop_.load(std::memory_order_acquire)) {
      stop_.store(true, std::memory_order_release);
      wake_.notify_all();
    }
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}
