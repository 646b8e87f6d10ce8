// The life cycle shared by every connection of the actor transports: connect
// with a time-out, start of an accepted socket, TLS handshake start, sending
// one message at a time, inactivity, disconnect and close.
//
// Internal to the transports: included by their sources and tests only, since
// it brings in Boost.Asio and its TLS streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/TcpTransport/TcpConnectionBase.h"

class TcpMessageFactory;

/// The common base of TcpConnection (plain TCP, optionally TLS) and the
/// WebSocket connection. It owns the socket, the TLS stream, the state, the
/// timers, the one message being written and the one being read, and the
/// owner's callbacks; subclasses read frames, react to the end of a TLS
/// handshake and write buffer lists.
///
/// Lifetime: every pending asynchronous operation, every timer wait and the
/// installed send and read handlers hold a std::shared_ptr to the connection;
/// the disconnect resets the handlers, so a connection goes away once its
/// owner and its pending operations let go of it.
///
/// Locking: `mutex` (recursive: the operations nest) guards the fields marked
/// below; the callbacks have spin locks of their own and are called without
/// `mutex`, except the hand-back of a message in PostSend. The strand
/// serialises the write steps, the asynchronous close and the read starts.
class TcpConnectionCommon : public TcpConnectionBase,
                            public std::enable_shared_from_this<TcpConnectionCommon> {
 public:
  using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  /// An outgoing connection to `remote`: a socket on `ioContext`, not opened;
  /// direction Unknown, state Idle.
  TcpConnectionCommon(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                      const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config);
  /// A connection over a socket the listener accepted: direction Incoming,
  /// state Connected, TCP_NODELAY set, named after the peer's address and
  /// port. Throws boost::system::system_error ("local_endpoint",
  /// "remote_endpoint", "set_option").
  TcpConnectionCommon(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                      const TcpMessageFactory& factory);
  ~TcpConnectionCommon() override;

  // TcpConnectionBase
  void SetCallbacks(TcpConnectionCallbacks&& callbacks) override;
  void Connect(std::optional<std::chrono::milliseconds> timeout) override;
  void Start(const std::shared_ptr<TcpTransportConfig>& config,
             const std::shared_ptr<TLSContext>& tlsContext) override;
  void Disconnect() override;
  bool IsConnected() const override;
  void StartReading() override;
  void SendMessage(std::unique_ptr<TcpMessage> message) override;
  TcpConnectionState GetState() const override;
  TcpConnectionDirection GetDirection() const override;
  const std::string& GetName() const override;
  const RemoteTcpEndpoint& GetRemoteEndpoint() const override;
  std::string Describe() const override;

  // -- Operations the subclasses supply ---------------------------------------

  /// A shared pointer to this connection; std::bad_weak_ptr without owner.
  virtual std::shared_ptr<TcpConnectionCommon> GetSharedPtr() = 0;
  /// Binds the read completion handlers, each to a shared pointer to this.
  virtual void SetUpReadHandlers() = 0;
  /// Empties the read completion handlers.
  virtual void ResetReadHandlers() = 0;
  virtual void OnTLSClientHandshake(const boost::system::error_code& result) = 0;
  virtual void OnTLSServerHandshake(const boost::system::error_code& result) = 0;
  /// Starts reading the fixed header of the current incoming message.
  virtual void BeginMessageHeaderRead() = 0;
  /// Writes every buffer completely; `handler` is wrapped by the strand.
  virtual void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                          Handler handler) = 0;
  /// The TCP connect to the remote endpoint; completion OnTcpConnect.
  virtual void AsyncConnect();
  /// Shuts the socket down and closes it; state Idle afterwards.
  virtual void Close();
  /// Close, dispatched on the strand.
  virtual void AsyncClose();

  // -- Steps shared with the subclasses ---------------------------------------

  void OnTcpConnect(const boost::system::error_code& result);
  /// Direction, state, endpoints and counters as they stand now.
  TcpConnectionInfo CurrentInfo() const;
  /// Connecting -> Connected: timer, TCP_NODELAY, handlers, onConnected.
  /// False (and nothing changed) when the state was not Connecting.
  bool OnConnectionEstablished();
  void DisconnectInternal();
  void EndSendMessageGuarded(const boost::system::error_code& result, std::size_t bytes) noexcept;
  bool EndSendMessage(const boost::system::error_code& result, std::size_t bytes);
  void SetUpHandlers();
  void ResetHandlers();
  void ReadNextMessage();
  /// The last read of an incoming frame ended; `ok` false disconnects.
  void EndMessageRead(bool ok, std::size_t bytes);
  void DropIncomingMessage();
  void ReportReceiveFailure(const boost::system::error_code& result,
                            std::optional<std::size_t> expected,
                            std::optional<std::size_t> actual);
  void RestartInactivityTimer();
  /// Hands the socket of a connected connection out (it becomes Idle, its
  /// timers cancelled); null in any other state.
  std::unique_ptr<boost::asio::ip::tcp::socket> ReleaseSocket();
  /// Replaces the socket unless Connected; false, argument untouched, when
  /// Connected.
  bool AdoptSocket(std::unique_ptr<boost::asio::ip::tcp::socket>&& socket);

 protected:
  void BeginConnect(std::chrono::milliseconds timeout);
  void OnConnectTimer(const boost::system::error_code& result);
  bool CheckConnectTimeout();
  void StartTlsClientHandshake();
  void StartTlsServerHandshake();
  bool PostSend(std::unique_ptr<TcpMessage>& message);
  void WriteCurrentMessage();
  void OnInactivityTimer(const boost::system::error_code& result);
  bool TearDown(std::unique_ptr<TcpMessage>& unsent);
  void ArmInactivityTimer();
  std::chrono::milliseconds InactivityTimeout() const;

  // Set in the constructor, then read-only.
  boost::asio::io_context* ioContext;
  const TcpMessageFactory& messageFactory;

  // Guarded by `mutex`.
  std::shared_ptr<TLSContext> tlsContext;
  std::unique_ptr<boost::asio::ip::tcp::socket> socket;
  std::unique_ptr<TlsStream> tlsStream;

  mutable std::recursive_mutex mutex;

  // Fixed for the connection's life (set in the constructor).
  RemoteTcpEndpoint remote;

  // Guarded by `mutex`.
  boost::asio::ip::tcp::endpoint localEndpoint;
  // Written under `mutex`, read without it.
  std::atomic<TcpConnectionDirection> direction{TcpConnectionDirection::Unknown};
  std::atomic<TcpConnectionState> state{TcpConnectionState::Idle};
  // Guarded by `mutex`.
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t messagesSent = 0;
  uint64_t messagesReceived = 0;

  TcpConnectionCallbacks callbacks;

  // Guarded by `mutex`.
  Handler sendHandler;
  std::shared_ptr<TcpTransportConfig> config;
  boost::asio::steady_timer connectTimer;
  boost::asio::steady_timer inactivityTimer;
  std::unique_ptr<TcpMessage> incomingMessage;
  std::unique_ptr<TcpMessage> outgoingMessage;

  boost::asio::io_context::strand strand;

  // Guarded by `mutex`.
  bool writeInFlight = false;
  // Set by the subclass destructors: the disconnect then closes at once.
  bool beingDestroyed = false;
};
