// The connection of the WebSocket carrier of the actor transport: TLS over
// TCP with the WebSocket protocol on top, one actor frame per binary message.
// Internal to the transports (brings in Boost.Asio).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Actors/TcpTransport/TcpConnectionCommon.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

class WebSocketMessage;

/// A connection whose byte stream is a WebSocket session inside TLS. It plays
/// both roles:
/// - client: after the base has connected the socket and completed the TLS
///   client handshake, it opens the WebSocket layer with a client handshake
///   (target "/", empty Host, User-Agent "Orvik daemon");
/// - server: after the base has completed the TLS server handshake on an
///   accepted socket, it reads the HTTP upgrade request itself (at most 8192
///   header bytes, no body), checks that it is an upgrade and accepts it
///   (Server "Orvik WSS Server" on every response).
/// permessage-deflate is offered and accepted when the transport
/// configuration's compressionEnabled is set.
///
/// Everything else (socket, TLS stream, timers, state, callbacks, one write
/// at a time, statistics) is the base's. Reads, writes and closes run on the
/// base's strand; the WebSocket library answers control frames while
/// reading. A message over 16 MiB, a frame that fails its checks or a
/// message whose length differs from its frame's closes this connection
/// only. Always needs a TLS context: the WebSocket layer exists only after a
/// TLS handshake.
///
/// Owned through std::shared_ptr. Its own lock guards the WebSocket stream
/// and the upgrade's HTTP objects; it is taken inside the base's (within
/// WithStreams) and never held while calling into the base.
class WebSocketConnection : public TcpConnectionCommon, public Logger {
 public:
  /// For an outgoing connection (no I/O yet); logs "New connection ...
  /// accepted." at debug.
  WebSocketConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                      const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config);
  /// For a socket the listener accepted; logs nothing.
  WebSocketConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const TcpMessageFactory& factory);
  ~WebSocketConnection() override;

 protected:
  /// Releases the HTTP objects of the upgrade.
  void OnDisconnecting() override;

 private:
  // The WebSocket stream over the base's TLS stream, and the HTTP objects of
  // the server-side upgrade; defined with the WebSocket library.
  struct Stream;
  struct Upgrade;

  /// Opens the WebSocket layer: client handshake, or the server's read of
  /// the upgrade request.
  void OnTlsHandshake(Side side, const boost::system::error_code& result) override;
  /// Reads one whole WebSocket message into `message`.
  void ReadFrame(TcpMessage& message) override;
  /// Writes the buffers, in order, as one binary WebSocket message.
  void WriteFrame(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) override;
  /// Sends a close frame (1000) and waits for the peer's before the base
  /// closes TLS and TCP; before the WebSocket handshake has completed only
  /// the latter.
  void CloseSession() override;

  /// Puts the WebSocket stream on the TLS stream (deflate when configured,
  /// binary messages) and starts the side's opening: the client's handshake,
  /// or the server's read of the upgrade request. Disconnects when the TLS
  /// stream is gone meanwhile.
  void OpenSession(Side side);
  void OnWebSocketClientHandshake(const boost::system::error_code& result);
  void OnWebSocketServerHandshake(const boost::system::error_code& result, std::size_t bytes);
  /// Accepts the upgrade request that was read; the stream exists.
  void StartAccept() REQUIRES(sessionMutex_);
  void OnAccept(const boost::system::error_code& result);
  /// Completion of the interim response (status 100) to "Expect:
  /// 100-continue", written before the accept.
  void OnInterimResponse(const boost::system::error_code& result);
  /// Decodes the received message and checks its length against its frame.
  void OnMessageRead(WebSocketMessage& message, const boost::system::error_code& result, std::size_t bytes);
  void OnClose(const boost::system::error_code& result);
  /// Replaces the upgrade request by an empty one and frees its read buffer,
  /// unless an HTTP read or write of the upgrade still uses them (its
  /// completion releases them then).
  void ResetHttpBuffers();

  template <typename Body>
  void Guarded(const char* prefix, Body&& body);

  ThreadMutex sessionMutex_;
  std::unique_ptr<Stream> stream_ GUARDED_BY(sessionMutex_);
  // Always present.
  std::unique_ptr<Upgrade> upgrade_ GUARDED_BY(sessionMutex_);
  // The WebSocket handshake completed, so a close starts with a close frame.
  bool webSocketOpened_ GUARDED_BY(sessionMutex_) = false;
  // An HTTP read or write of the upgrade is under way and uses `upgrade_`,
  // which must then not be released.
  bool upgradeIoPending_ GUARDED_BY(sessionMutex_) = false;
};
