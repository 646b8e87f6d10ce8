// The front of the local REST service: accepts connections and keeps each
// one away from the workers until its whole request head has arrived, so
// that silent or slowly sending clients (any local process can connect)
// hold no worker and cannot keep others waiting.
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "Common/ThreadAnnotations.h"

namespace RestInternal {

/// The factory of a gate's request handlers, through which the gate tells
/// the connections being served that the service stops.
class GateHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  using Ptr = Poco::SharedPtr<GateHandlerFactory>;

  /// Shuts down the connections being served, so that their reads and
  /// writes end at once.
  void AbortConnections() {
    const bool abortCurrent = true;
    serverStopped(this, abortCurrent);
  }
};

class RequestGate {
 public:
  struct Limits {
    std::size_t workers = 8;                   // requests served side by side
    std::size_t waitingHeads = 256;            // connections still sending their head; the oldest goes first
    std::size_t queuedRequests = 64;           // complete heads waiting for a worker; more are refused
    std::size_t headBytes = 64 * 1024;         // a longer head is refused
    std::chrono::milliseconds headTime{5000};  // from the accept to the head's end
  };

  /// Serves `socket` (listening) with one Poco HTTP connection per request
  /// on the workers, with the factory's handlers and the parameters given
  /// (keep-alive is the caller's to switch off: a kept connection would hold
  /// its worker while idle). Starts its threads; throws SystemException
  /// when they or the polling instance cannot be made.
  RequestGate(Poco::Net::ServerSocket socket, GateHandlerFactory::Ptr factory,
              Poco::Net::HTTPServerParams::Ptr params, Limits limits);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  /// Closes the listener and every connection not yet served, aborts those
  /// being served and joins the threads. A second call does nothing.
  void Stop();

  /// The connections being served and those waiting (for their head or for
  /// a worker), for the stop's log.
  int ServedConnections() const { return served_.load(); }
  int WaitingConnections() const { return waiting_.load(); }

 private:
  struct Pending {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point deadline;
  };

  void Accept();
  void Examine(int fd);
  void Drop(int fd);
  void CloseExpired(std::chrono::steady_clock::time_point now);
  void Hand(Poco::Net::StreamSocket socket);
  void Poll();
  void Work();

  const Limits limits_;
  Poco::Net::ServerSocket listener_;
  GateHandlerFactory::Ptr factory_;
  const Poco::Net::HTTPServerParams::Ptr params_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the poller's wait

  // The poller's own: connections still sending their head, oldest first.
  std::deque<Pending> heads_;
  std::chrono::steady_clock::time_point listenerPausedUntil_{};

  ThreadMutex mutex_;
  std::condition_variable ready_;
  std::deque<Poco::Net::StreamSocket> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::atomic<int> served_{0};
  std::atomic<int> waiting_{0};
  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace RestInternal
