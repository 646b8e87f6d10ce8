// What a transport connection reported to its owner, recorded for the tests
// of both transports: counts of the callbacks, the frames received and the
// frames handed back unsent, with waits bounded by a timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Actors/TcpTransport/TcpConnectionBase.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/ThreadAnnotations.h"

/// Safe to report into from the I/O thread while a test thread reads and
/// waits.
class ConnectionEvents : public std::enable_shared_from_this<ConnectionEvents> {
 public:
  /// The counts at one instant.
  struct Counts {
    int connected;
    int disconnected;
    int sent;
    size_t received;
    size_t handedBack;
  };

  /// The four callbacks of a connection, reporting to `events` (kept alive
  /// by the callbacks).
  static TcpConnectionCallbacks CallbacksOf(const std::shared_ptr<ConnectionEvents>& events) {
    TcpConnectionCallbacks callbacks;
    callbacks.onConnected.Set([events](TcpConnectionBase*) { events->RecordConnected(); });
    callbacks.onDisconnected.Set([events](TcpConnectionBase*) { events->RecordDisconnected(); });
    callbacks.onMessageReceived.Set(
        [events](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) { events->RecordReceived(m); });
    callbacks.onMessageSent.Set(
        [events](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) { events->RecordSent(m); });
    return callbacks;
  }

  /// Installs the owner's callbacks on `connection` as a host does: reading
  /// starts once connected. The callbacks hold the recorder weakly.
  void Attach(TcpConnectionBase& connection) {
    std::weak_ptr<ConnectionEvents> weak = weak_from_this();
    TcpConnectionCallbacks callbacks;
    callbacks.onConnected.Set([weak](TcpConnectionBase* connected) {
      if (auto self = weak.lock()) {
        self->RecordConnected();
        connected->StartReading();
      }
    });
    callbacks.onDisconnected.Set([weak](TcpConnectionBase*) {
      if (auto self = weak.lock()) {
        self->RecordDisconnected();
      }
    });
    callbacks.onMessageReceived.Set([weak](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) {
      if (auto self = weak.lock()) {
        self->RecordReceived(m);
      }
    });
    callbacks.onMessageSent.Set([weak](TcpConnectionBase*, std::unique_ptr<TcpMessage>& m) {
      if (auto self = weak.lock()) {
        self->RecordSent(m);
      }
    });
    connection.SetCallbacks(std::move(callbacks));
  }

  Counts Now() const {
    ThreadMutexLock lock(mutex_);
    return NowLocked();
  }
  int ConnectedCount() const { return Now().connected; }
  int DisconnectedCount() const { return Now().disconnected; }
  int SentCount() const { return Now().sent; }
  size_t ReceivedCount() const { return Now().received; }
  size_t HandedBackCount() const { return Now().handedBack; }

  std::unique_ptr<TcpMessage> TakeReceived(size_t index) {
    ThreadMutexLock lock(mutex_);
    return std::move(received_.at(index));
  }
  std::unique_ptr<TcpMessage> TakeHandedBack(size_t index) {
    ThreadMutexLock lock(mutex_);
    return std::move(handedBack_.at(index));
  }

  /// Waits until `condition` holds for the counts; false after `timeout`.
  bool Wait(const std::function<bool(const Counts&)>& condition,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ThreadMutexLock lock(mutex_);
    // The analysis does not follow the wait's release and retake of the lock.
    return changed_.wait_for(lock.Native(), timeout,
                             [&]() NO_THREAD_SAFETY_ANALYSIS { return condition(NowLocked()); });
  }
  bool WaitConnected(int count = 1) {
    return Wait([count](const Counts& c) { return c.connected >= count; });
  }
  bool WaitDisconnected(int count = 1) {
    return Wait([count](const Counts& c) { return c.disconnected >= count; });
  }
  bool WaitSent(int count) {
    return Wait([count](const Counts& c) { return c.sent >= count; });
  }
  bool WaitReceived(size_t count) {
    return Wait([count](const Counts& c) { return c.received >= count; });
  }
  bool WaitHandedBack(size_t count) {
    return Wait([count](const Counts& c) { return c.handedBack >= count; });
  }

  // What each callback records; public for tests that install callbacks
  // of their own around them.
  void RecordConnected() {
    Note([this]() NO_THREAD_SAFETY_ANALYSIS { ++connected_; });
  }
  void RecordDisconnected() {
    Note([this]() NO_THREAD_SAFETY_ANALYSIS { ++disconnected_; });
  }
  void RecordReceived(std::unique_ptr<TcpMessage>& message) {
    Note([&]() NO_THREAD_SAFETY_ANALYSIS { received_.push_back(std::move(message)); });
  }
  // A frame handed back is one the connection could not send.
  void RecordSent(std::unique_ptr<TcpMessage>& message) {
    Note([&]() NO_THREAD_SAFETY_ANALYSIS {
      if (message) {
        handedBack_.push_back(std::move(message));
      } else {
        ++sent_;
      }
    });
  }

  // Applies `change` under the lock and wakes the waiters after it.
  void Note(const std::function<void()>& change) {
    {
      ThreadMutexLock lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  Counts NowLocked() const REQUIRES(mutex_) {
    return Counts{connected_, disconnected_, sent_, received_.size(), handedBack_.size()};
  }

  mutable ThreadMutex mutex_;
  std::condition_variable changed_;
  int connected_ GUARDED_BY(mutex_) = 0;
  int disconnected_ GUARDED_BY(mutex_) = 0;
  int sent_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<TcpMessage>> received_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<TcpMessage>> handedBack_ GUARDED_BY(mutex_);
};
