// The interface through which hosts and the listener hold the connections of
// the actor transports, and the records it reports with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/TcpTransport/CallbackSlot.h"
#include "Actors/TcpTransport/RemoteTcpEndpoint.h"

class TcpMessage;
class TLSContext;
struct TcpTransportConfig;
class TcpConnectionBase;

/// The life-cycle state of a connection. The value 2 is not used by the
/// connections; the statistics name it "reconnecting".
enum class TcpConnectionState : int32_t {
  Idle = 0,
  Connecting = 1,
  Connected = 3,
  Disconnected = 4,
};

/// Who opened the connection; set once and never cleared.
enum class TcpConnectionDirection : int32_t {
  Unknown = 0,
  Outgoing = 1,
  Incoming = 2,
};

/// A snapshot of a connection's statistics. The default record (a connection
/// without socket) has direction Unknown, state Idle, both endpoints 0.0.0.0
/// port 0, an empty remote name and zero counters.
struct TcpConnectionInfo {
  TcpConnectionDirection direction = TcpConnectionDirection::Unknown;
  TcpConnectionState state = TcpConnectionState::Idle;
  boost::asio::ip::tcp::endpoint localEndpoint;
  RemoteTcpEndpoint remote;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t messagesSent = 0;
  uint64_t messagesReceived = 0;
};

/// The four callbacks through which a connection reports to its owner; called
/// on the transport's I/O threads (onMessageSent also on the thread that hands
/// a message to a connection that is not connected).
struct TcpConnectionCallbacks {
  /// The connection has become usable.
  CallbackSlot<void(TcpConnectionBase*)> onConnected;
  /// The connection has been closed.
  CallbackSlot<void(TcpConnectionBase*)> onDisconnected;
  /// A complete incoming message; the callee may take it.
  CallbackSlot<void(TcpConnectionBase*, std::unique_ptr<TcpMessage>&)> onMessageReceived;
  /// The connection no longer holds an outgoing message: empty after a
  /// successful send, the message itself when it could not be sent.
  CallbackSlot<void(TcpConnectionBase*, std::unique_ptr<TcpMessage>&)> onMessageSent;
};

/// A connection of an actor transport (plain TCP, TLS, a CONNECT tunnel,
/// WebSocket), always owned through a std::shared_ptr. Every operation may be
/// called from any thread.
class TcpConnectionBase {
 public:
  virtual ~TcpConnectionBase();

  /// Installs the owner's callbacks, taking them out of `callbacks`; an empty
  /// record detaches the owner.
  virtual void SetCallbacks(TcpConnectionCallbacks&& callbacks) = 0;
  /// Starts an outgoing connection when idle; without a time-out the
  /// configuration's connect time-out bounds the connect and any TLS
  /// handshake. The outcome arrives through onConnected or onDisconnected.
  virtual void Connect(std::optional<std::chrono::milliseconds> timeout) = 0;
  /// Starts an accepted connection: its settings, and the TLS server
  /// handshake when given a TLS context (onConnected at once without).
  virtual void Start(const std::shared_ptr<TcpTransportConfig>& config,
                     const std::shared_ptr<TLSContext>& tlsContext) = 0;
  /// Closes the connection and reports it (unsent message, then
  /// onDisconnected); nothing when it is idle or closed already.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  /// Starts reading messages; each complete one goes to onMessageReceived.
  virtual void StartReading() = 0;
  /// Sends a batch of messages in their order, joined into as few writes as
  /// the connection's framing allows; the owner hands over the next batch
  /// only after onMessageSent reported every message of this one (empty, one
  /// call per message written). A connection that is not connected, or
  /// still holds a batch, hands every message straight back through
  /// onMessageSent, the last one first.
  virtual void SendMessages(std::vector<std::unique_ptr<TcpMessage>> messages) = 0;
  /// A batch of one.
  void SendMessage(std::unique_ptr<TcpMessage> message);
  virtual TcpConnectionState GetState() const = 0;
  virtual TcpConnectionDirection GetDirection() const = 0;
  /// The peer's name: the target's name for an outgoing connection, the
  /// peer's address and port for an accepted one.
  virtual const std::string& GetName() const = 0;
  /// The peer: name and endpoint, fixed for the connection's life.
  virtual const RemoteTcpEndpoint& GetRemoteEndpoint() const = 0;
  virtual TcpConnectionInfo GetConnectionInfo() const = 0;
  /// The connection's text for log lines: local endpoint (when known), the
  /// arrow of the direction and the name.
  virtual std::string Describe() const = 0;
  /// Why the peer was refused, when the connection ended because its TLS
  /// handshake failed (its certificate refused, no TLS spoken, an alert: a
  /// refusal that another attempt would meet again); empty otherwise, and
  /// for connections without TLS.
  virtual std::string GetRefusal() const;
  /// Why an outgoing connect failed, when the peer's address refused it
  /// (nothing listens there); empty otherwise.
  virtual std::string GetConnectRefusal() const;
};
