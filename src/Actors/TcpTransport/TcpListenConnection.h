// Accepts incoming TCP connections on one local endpoint for the TCP actor
// transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/TcpTransport/CallbackSlot.h"
#include "Actors/TcpTransport/TcpHostConfig.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

/// Hands every accepted socket, with the transport's message factory, to the
/// accepted-connection factory and the resulting connection to the
/// connection callback. Does no TLS itself: the host that takes the
/// connection starts any handshake. From a successful Listen until Stop
/// exactly one accept is outstanding.
///
/// Always owned by a std::shared_ptr; the outstanding accept and queued
/// strand steps hold further references, so a listener keeps accepting until
/// its owner stops it with AsyncStop.
///
/// Threads: the owner calls Listen, SetConnectionCallback, GetEndpoint and
/// AsyncStop; accept completions and strand steps run on the I/O threads.
/// `mutex` serialises Listen, HandleAccept and Stop (so connection factories
/// run one at a time); neither the callback nor the strand steps run inside
/// it.
class TcpListenConnection : public std::enable_shared_from_this<TcpListenConnection>, public Logger {
 public:
  using ConnectionCallback = std::function<void(std::shared_ptr<TcpConnectionBase>)>;

  /// No socket operation yet; the logger is `parentLoggerName` +
  /// ".ListenConnection".
  TcpListenConnection(boost::asio::io_context& ioContext, const boost::asio::ip::tcp::endpoint& endpoint,
                      const TcpMessageFactory& messageFactory, AcceptedConnectionFactory connectionFactory,
                      const std::string& parentLoggerName);
  ~TcpListenConnection();
  TcpListenConnection(const TcpListenConnection&) = delete;
  TcpListenConnection& operator=(const TcpListenConnection&) = delete;

  /// Opens, binds (SO_REUSEADDR) and listens (backlog 128), records the bound
  /// endpoint and starts accepting. The listening socket and every accepted
  /// one are close-on-exec. Throws IoException "Unable to listen on " +
  /// endpoint + ": " + the system's reason.
  void Listen();
  /// The endpoint; after Listen the bound one (port 0 replaced).
  boost::asio::ip::tcp::endpoint GetEndpoint() const;
  /// Replaces the connection callback (an empty function drops connections).
  void SetConnectionCallback(std::shared_ptr<ConnectionCallback> callback);
  /// Stops on the strand, then calls `done` (also when the stop throws);
  /// returns without waiting unless the step can run at once.
  void AsyncStop(std::function<void()> done);

  void HandleAcceptGuarded(const boost::system::error_code& result);

  /// Pause after a failed accept before the next one. A failure that lasts
  /// (EMFILE, ENFILE, ENOBUFS) would otherwise fail again at once and keep an
  /// I/O thread spinning.
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};
  /// Least time between two error lines about failed accepts; the failures
  /// in between are counted in the next line (each is logged at debug level).
  static constexpr std::chrono::seconds kAcceptFailureReportInterval{60};

 private:
  void StartAccept() EXCLUDES(mutex_);
  void OnAcceptReady(const boost::system::error_code& ready) EXCLUDES(mutex_);
  /// `acceptNext` tells whether another accept is to be started.
  std::shared_ptr<TcpConnectionBase> HandleAccept(const boost::system::error_code& result, bool& acceptNext)
      EXCLUDES(mutex_);
  void PauseThenAcceptLocked(const boost::system::error_code& failure) REQUIRES(mutex_);
  void Stop() EXCLUDES(mutex_);

  CallbackSlot<void(std::shared_ptr<TcpConnectionBase>)> connectionCallback_;
  mutable ThreadMutex mutex_;
  // Written by Listen, read by the owner after Listen.
  boost::asio::ip::tcp::endpoint endpoint GUARDED_BY(mutex_);
  boost::asio::ip::tcp::acceptor acceptor GUARDED_BY(mutex_);
  boost::asio::io_context::strand strand_;
  std::atomic<bool> listening_{false};
  std::unique_ptr<boost::asio::ip::tcp::socket> pendingSocket GUARDED_BY(mutex_);
  // The pause after a failed accept, and the failures not yet reported in an
  // error line.
  boost::asio::steady_timer acceptPause GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> lastFailureReport GUARDED_BY(mutex_);
  uint64_t unreportedFailures_ GUARDED_BY(mutex_) = 0;
  // Set in the constructor, then read-only.
  const TcpMessageFactory& messageFactory_;
  const AcceptedConnectionFactory connectionFactory_;
};
