// The life cycle shared by every connection of the actor transports: connect
// with a time-out, start of an accepted socket, TLS handshake start, sending
// batches of messages, inactivity, disconnect and close.
//
// Internal to the transports: included by their sources and tests only, since
// it brings in Boost.Asio and its TLS streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/TcpTransport/TcpConnectionBase.h"
#include "Common/ThreadAnnotations.h"

class TcpMessageFactory;

/// The common base of TcpConnection (plain TCP, optionally TLS) and the
/// WebSocket connection. It alone owns the connection's state: the socket,
/// the TLS stream, the life-cycle state, the timers, the batch of messages
/// being written and the one being read, the statistics and the owner's callbacks.
/// Every change of that state happens in this class under its lock; a
/// subclass frames bytes and nothing else. It supplies the hooks below
/// (reading one frame, writing one, what follows a TLS handshake, closing
/// what it runs above TLS) and reports back through the few protected
/// operations; it reaches the socket and TLS stream only inside WithStreams.
///
/// Lifetime: every pending asynchronous operation and timer wait holds a
/// std::shared_ptr to the connection, and so does the connection itself
/// while it is open for frames (from the connect or StartReading until the
/// disconnect), so a connection goes away once its owner and its pending
/// operations let go of it.
///
/// Locking: one plain lock guards the state; no owner callback and no hook
/// runs while it is held (WithStreams' work excepted, which must not call
/// back into this class). The strand serialises the write steps, the
/// asynchronous close and the read starts.
class TcpConnectionCommon : public TcpConnectionBase, public std::enable_shared_from_this<TcpConnectionCommon> {
 public:
  using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  ~TcpConnectionCommon() override;

  // TcpConnectionBase
  void SetCallbacks(TcpConnectionCallbacks&& callbacks) final;
  void Connect(std::optional<std::chrono::milliseconds> timeout) final;
  void Start(const std::shared_ptr<TcpTransportConfig>& config, const std::shared_ptr<TLSContext>& tlsContext) final;
  void Disconnect() final;
  bool IsConnected() const final;
  void StartReading() final;
  void SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) final;
  TcpConnectionState GetState() const final;
  TcpConnectionDirection GetDirection() const final;
  const std::string& GetName() const final;
  const RemoteTcpEndpoint& GetRemoteEndpoint() const final;
  TcpConnectionInfo GetConnectionInfo() const final;
  std::string Describe() const final;
  std::string GetRefusal() const final;
  std::string GetConnectRefusal() const final;

  /// Hands the socket of a connected connection out (it becomes Idle, its
  /// timers cancelled); null in any other state.
  std::unique_ptr<boost::asio::ip::tcp::socket> ReleaseSocket();
  /// Replaces the socket unless Connected; false, argument untouched, when
  /// Connected.
  bool AdoptSocket(std::unique_ptr<boost::asio::ip::tcp::socket>&& socket);

 protected:
  /// Which end of a TLS handshake this connection is.
  enum class Side { Client, Server };
  /// What the statistics show once the socket is gone: the default record
  /// or the stored counters.
  enum class InfoWithoutSocket { Empty, Stored };

  /// An outgoing connection to `remote`: a socket on `ioContext`, not opened;
  /// direction Unknown, state Idle.
  TcpConnectionCommon(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                      const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config, InfoWithoutSocket info);
  /// A connection over a socket the listener accepted: direction Incoming,
  /// state Connected, TCP_NODELAY set, named after the peer's address and
  /// port. Throws boost::system::system_error ("local_endpoint",
  /// "remote_endpoint", "set_option").
  TcpConnectionCommon(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const TcpMessageFactory& factory,
                      InfoWithoutSocket info);

  // -- Hooks a subclass supplies; called without the lock ---------------------

  /// The TLS handshake of `side` ended. On success the subclass opens what
  /// it runs above TLS and calls SessionOpened; on failure it disconnects.
  virtual void OnTlsHandshake(Side side, const boost::system::error_code& result) = 0;
  /// Starts reading one frame into `message` (or, with NextFrame, every
  /// frame that follows), which stays alive and untouched by this class until
  /// the subclass ends the read with FrameReceived, NextFrame, FrameFailed or
  /// FrameRefused. Runs on the strand.
  virtual void ReadFrame(TcpMessage& message) = 0;
  /// Writes every buffer completely, then calls `handler` exactly once (with
  /// an error when the write cannot start). The buffers hold one frame, or
  /// several when JoinsFrames. Runs on the strand.
  virtual void WriteFrame(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) = 0;
  /// Whether WriteFrame may be given several frames at once (a byte stream);
  /// false (the default) for a framing that wraps every frame.
  virtual bool JoinsFrames() const;
  /// The TCP connect to the remote endpoint, ending in TcpConnected or
  /// Disconnect. The default connects the socket directly.
  virtual void StartTcpConnect();
  /// Closes what the subclass runs above TLS and then calls CloseSocket. Runs
  /// on the strand; the default closes the socket at once.
  virtual void CloseSession();
  /// First step of Disconnect: releases what the subclass holds for the
  /// connection's set-up. The default does nothing.
  virtual void OnDisconnecting();

  // -- Operations for the subclasses; each takes the lock itself -------------

  /// The TCP connection to the peer exists: starts the TLS client handshake,
  /// or completes the connect without TLS.
  void TcpConnected();
  /// What runs above TLS is open. Client: Connecting -> Connected (timer,
  /// TCP_NODELAY, onConnected); false, nothing changed, when no longer
  /// connecting. Server: onConnected; always true.
  bool SessionOpened(Side side);
  /// Runs `work(socket, tls)` under the lock while the connection has a
  /// socket (`tls` null without TLS); `work` only starts I/O. With
  /// `framesOnly`, only while the connection is open for frames. False when
  /// `work` did not run.
  template <typename Work>
  bool WithStreams(bool framesOnly, Work&& work) EXCLUDES(mutex_);
  /// The TLS client handshake failed with `result`: a failure the TLS layer
  /// reports (a refused certificate, a peer that speaks no TLS, an alert, a
  /// handshake cut short) is kept as the connection's refusal with its
  /// reason. Call before disconnecting.
  void NoteClientHandshakeFailure(const boost::system::error_code& result) EXCLUDES(mutex_);
  /// Part of the current frame arrived: counts `bytes` and restarts the
  /// inactivity timer.
  void ReceiveProgress(std::size_t bytes);
  /// The current frame is complete (`bytes` read by its last read): counts
  /// it, reads the next one and hands it to onMessageReceived.
  void FrameReceived(std::size_t bytes);
  /// For a subclass that reads several frames per receive: the current frame
  /// is complete (its bytes already counted by ReceiveProgress); counts it,
  /// hands it to onMessageReceived and returns the frame to read next into,
  /// without starting a read. Null when the connection no longer reads
  /// frames. The returned frame stays in place like the one ReadFrame gets.
  TcpMessage* NextFrame();
  /// The read of the current frame failed: logs it (when still open), drops
  /// the frame and disconnects.
  void FrameFailed(const boost::system::error_code& result, std::optional<std::size_t> expected,
                   std::optional<std::size_t> actual);
  /// The current frame is malformed: drops it and disconnects.
  void FrameRefused();
  /// Shuts the socket down and closes it; state Idle afterwards.
  void CloseSocket();
  /// For the subclasses' destructors: marks the connection as being
  /// destroyed and disconnects it, closing at once.
  void DisconnectOnDestruction() noexcept;

  /// The settings given at construction or Start; may be null.
  std::shared_ptr<TcpTransportConfig> Config() const;
  const TcpMessageFactory& MessageFactory() const { return messageFactory_; }
  boost::asio::io_context* IoContext() const { return ioContext_; }

  template <typename Step>
  void Dispatch(Step&& step) {
    boost::asio::dispatch(strand_, std::forward<Step>(step));
  }
  template <typename Step>
  void Post(Step&& step) {
    boost::asio::post(strand_, std::forward<Step>(step));
  }
  template <typename T>
  std::shared_ptr<T> SharedAs() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

 private:
  void BeginConnect(std::chrono::milliseconds timeout);
  void OpenForConnectLocked(const boost::asio::ip::tcp& protocol) REQUIRES(mutex_);
  void OnTcpConnect(const boost::system::error_code& result);
  void OnConnectTimer(const boost::system::error_code& result);
  // An accepted connection's bounds, on the connect timer (which only
  // outgoing connections use otherwise): the handshake's, then the first
  // frame's, both counted from the start.
  void ArmAcceptBoundLocked(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);
  void OnAcceptBound(const boost::system::error_code& result);
  void EndAcceptBoundLocked() REQUIRES(mutex_);
  void StartTlsHandshakeLocked(Side side) REQUIRES(mutex_);
  void OpenForFramesLocked() REQUIRES(mutex_);
  std::shared_ptr<TcpConnectionCommon> CloseForFramesLocked() REQUIRES(mutex_);
  void ScheduleRead();
  void ReadOnStrand();
  bool QueueForWrite(std::vector<std::unique_ptr<TcpMessage>>& messages);
  void HandBack(std::vector<std::unique_ptr<TcpMessage>>& messages);
  void WriteNext();
  void OnWriteDone(const boost::system::error_code& result, std::size_t bytes) noexcept;
  // The number of frames the write ended (0: failed), and whether frames of
  // the batch remain to be written.
  std::size_t EndWriteLocked(const boost::system::error_code& result, std::size_t bytes, bool& more)
      REQUIRES(mutex_);
  void DropIncomingMessage();
  // Stamps the time of the latest activity and arms the inactivity timer
  // unless a wait is armed that ends early enough; a wait that ends looks at
  // the stamp and waits on when activity came since it was armed.
  void NoteActivityLocked() REQUIRES(mutex_);
  void ArmInactivityTimerLocked(std::chrono::steady_clock::time_point deadline) REQUIRES(mutex_);
  void CancelInactivityTimerLocked() REQUIRES(mutex_);
  void OnInactivityTimer(const boost::system::error_code& result, uint64_t wait);
  void DisconnectInternal();
  bool TearDownLocked(std::vector<std::unique_ptr<TcpMessage>>& unsent, bool& closeNow,
                      std::shared_ptr<TcpConnectionCommon>& released) REQUIRES(mutex_);
  void CloseAsync();
  TcpConnectionInfo InfoLocked() const REQUIRES(mutex_);
  std::string DescribeLocked() const REQUIRES(mutex_);
  std::chrono::milliseconds InactivityTimeoutLocked() const REQUIRES(mutex_);

  // Set in the constructor, then read-only.
  boost::asio::io_context* const ioContext_;
  const TcpMessageFactory& messageFactory_;
  const RemoteTcpEndpoint remote_;
  const InfoWithoutSocket infoWithoutSocket_;

  mutable ThreadMutex mutex_;

  std::shared_ptr<TLSContext> tlsContext_ GUARDED_BY(mutex_);
  std::unique_ptr<boost::asio::ip::tcp::socket> socket_ GUARDED_BY(mutex_);
  std::unique_ptr<TlsStream> tlsStream_ GUARDED_BY(mutex_);
  boost::asio::ip::tcp::endpoint localEndpoint_ GUARDED_BY(mutex_);
  // Written under `mutex_`, read without it.
  std::atomic<TcpConnectionDirection> direction_{TcpConnectionDirection::Unknown};
  std::atomic<TcpConnectionState> state_{TcpConnectionState::Idle};
  uint64_t bytesSent_ GUARDED_BY(mutex_) = 0;
  uint64_t bytesReceived_ GUARDED_BY(mutex_) = 0;
  uint64_t messagesSent_ GUARDED_BY(mutex_) = 0;
  uint64_t messagesReceived_ GUARDED_BY(mutex_) = 0;
  std::shared_ptr<TcpTransportConfig> config_ GUARDED_BY(mutex_);
  boost::asio::steady_timer connectTimer_ GUARDED_BY(mutex_);
  boost::asio::steady_timer inactivityTimer_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point lastActivity_ GUARDED_BY(mutex_);
  // The number of the armed inactivity wait (0: none) and of the last one.
  uint64_t inactivityWait_ GUARDED_BY(mutex_) = 0;
  uint64_t inactivityWaits_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<TcpMessage> incomingMessage_ GUARDED_BY(mutex_);
  // The batch handed over: frames before `written_` are written (and
  // reported), the next `writing_` are being written.
  std::vector<std::unique_ptr<TcpMessage>> outgoing_ GUARDED_BY(mutex_);
  std::size_t written_ GUARDED_BY(mutex_) = 0;
  std::size_t writing_ GUARDED_BY(mutex_) = 0;
  // Set while the connection is open for frames: it keeps itself alive.
  std::shared_ptr<TcpConnectionCommon> selfWhileOpen_ GUARDED_BY(mutex_);
  // Set by the subclasses' destructors: the disconnect then closes at once.
  bool beingDestroyed_ GUARDED_BY(mutex_) = false;
  // Of an accepted connection: what it still owes, and by when.
  enum class AcceptBound { None, Handshake, FirstFrame };
  AcceptBound acceptBound_ GUARDED_BY(mutex_) = AcceptBound::None;
  std::chrono::steady_clock::time_point firstFrameDeadline_ GUARDED_BY(mutex_);
  std::string refusal_ GUARDED_BY(mutex_);
  std::string connectRefusal_ GUARDED_BY(mutex_);

  // Has spin locks of its own; called without `mutex_`.
  TcpConnectionCallbacks callbacks_;

  boost::asio::io_context::strand strand_;
};

template <typename Work>
bool TcpConnectionCommon::WithStreams(bool framesOnly, Work&& work) {
  ThreadMutexLock lock(mutex_);
  if (!socket_ || (framesOnly && !selfWhileOpen_)) {
    return false;
  }
  work(*socket_, tlsStream_.get());
  return true;
}
