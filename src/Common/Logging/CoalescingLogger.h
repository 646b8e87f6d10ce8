// Keeps a frequent warning or error from flooding the log. The first
// occurrence of a message is written at once; repeats are only counted, with a
// few of their arguments, and a background thread writes one summary line per
// repeated message at every interval:
//   <text> (arguments: a,b,c,d,e,...) [occurred 7 times]
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

/// The arguments of a repeated message: the first five texts, and whether
/// more came. Renders as the texts joined by "," then ",..." when more came.
class CoalescedArguments {
 public:
  static constexpr std::size_t kMaxArguments = 5;

  void Add(std::string argument);
  std::string ToString() const;

 private:
  std::vector<std::string> arguments_;
  bool more_ = false;
};

/// Only fatal, critical, error and warning messages are coalesced; notice and
/// lower priorities are written at once every time. Memory per distinct
/// message and interval is one key, at most five argument texts and a count.
///
/// Any thread may call Log. The thread flushes once per interval, counted from
/// the end of the previous flush, and once more when stopped; a message logged
/// after that final flush is lost.
class CoalescingLogger {
 public:
  /// Starts the flushing thread. `target` is copied; lines go through its
  /// library logger.
  CoalescingLogger(const Logger& target, uint64_t intervalMs);
  virtual ~CoalescingLogger();

  CoalescingLogger(const CoalescingLogger&) = delete;
  CoalescingLogger& operator=(const CoalescingLogger&) = delete;

  /// The process-wide instance over the root logger, flushing every 30
  /// minutes; created on first use, destroyed at process exit.
  static CoalescingLogger& Instance();

  /// Writes or records `text` at `priority` with one `argument` (streamed as
  /// text). Dropped while a stop is pending or when the target's level is
  /// below `priority`.
  template <typename T>
  void Log(LogLevel priority, const std::string& text, const T& argument) {
    if (stop_.load(std::memory_order_acquire) || !target_.IsEnabled(priority)) {
      return;
    }
    if (priority >= LogLevel::kNotice) {
      ORVIK_LOG(target_, priority, text << ' ' << argument);
      return;
    }
    std::ostringstream argumentText;
    argumentText << argument;
    Coalesce(MessageKey{text, static_cast<uint8_t>(priority)}, argumentText.str());
  }

  /// Writes one summary line per message seen at least twice since the last
  /// flush and starts counting afresh. Messages come in no defined order.
  virtual void Flush();

  /// Requests the stop and waits for the thread, which flushes one last time.
  /// Idempotent; called by the destructor.
  void Stop();

 private:
  struct MessageKey {
    std::string text;
    uint8_t priority;  // 1 to 4

    bool operator==(const MessageKey&) const = default;
  };
  struct MessageKeyHash {
    std::size_t operator()(const MessageKey& key) const noexcept;
  };
  struct PendingMessage {
    CoalescedArguments arguments;
    uint32_t count = 0;  // since the last flush, the first occurrence included
  };
  using PendingTable = std::unordered_map<MessageKey, PendingMessage, MessageKeyHash>;

  /// Records one occurrence; writes it at once when it is the first since the
  /// last flush.
  void Coalesce(const MessageKey& key, const std::string& argument);
  void Run();

  PendingTable pending_ GUARDED_BY(tableMutex_);
  const Logger target_;
  const uint64_t intervalMs_;
  ThreadMutex threadMutex_;  // guards the waiting of the thread on wake_
  std::atomic<bool> stop_{false};
  std::condition_variable wake_;
  ThreadMutex tableMutex_;  // never held together with threadMutex_
  std::thread thread_;      // last: starts once everything above exists
};
