// The connection of the WebSocket carrier of the actor transport: TLS over
// TCP with the WebSocket protocol on top, one actor frame per binary message.
// Internal to the transports (brings in Boost.Asio).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "Actors/TcpTransport/TcpConnectionCommon.h"
#include "Common/Logging/Logger.h"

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
/// Owned through std::shared_ptr; the installed read handler keeps the
/// connection alive until the base resets it on disconnect.
class WebSocketConnection : public TcpConnectionCommon, public Logger {
 public:
  /// For an outgoing connection (no I/O yet); logs "New connection ...
  /// accepted." at debug.
  WebSocketConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                      const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                      std::shared_ptr<TcpTransportConfig> config);
  /// For a socket the listener accepted; logs nothing.
  WebSocketConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                      const TcpMessageFactory& factory);
  ~WebSocketConnection() override;

  /// Releases the HTTP objects of the upgrade, then the base's disconnect.
  void Disconnect() override;
  /// The stored statistics, also after the socket is gone.
  TcpConnectionInfo GetConnectionInfo() const override;
  std::shared_ptr<TcpConnectionCommon> GetSharedPtr() override;
  void SetUpReadHandlers() override;
  void ResetReadHandlers() override;
  void OnTLSClientHandshake(const boost::system::error_code& result) override;
  void OnTLSServerHandshake(const boost::system::error_code& result) override;
  /// Reads one whole WebSocket message into the current incoming message.
  void BeginMessageHeaderRead() override;
  /// Writes the buffers, in order, as one binary WebSocket message.
  void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) override;
  /// Sends a close frame (1000) and waits for the peer's before the base
  /// closes TLS and TCP; before the WebSocket handshake has completed only
  /// the latter.
  void AsyncClose() override;

  // Completions, on the transport's I/O thread.
  void OnWebSocketClientHandshake(const boost::system::error_code& result);
  void OnWebSocketServerHandshake(const boost::system::error_code& result, std::size_t bytes);
  void OnAccept(const boost::system::error_code& result);
  /// Completion of the interim response (status 100) to "Expect:
  /// 100-continue", written before the accept.
  void OnInterimResponse(const boost::system::error_code& result);
  void EndMessageReadGuarded(const boost::system::error_code& result, std::size_t bytes) noexcept;
  /// Decodes the received message and checks its length against its frame.
  bool EndMessageRead(const boost::system::error_code& result, std::size_t bytes);
  void OnClose(const boost::system::error_code& result);
  /// Replaces the upgrade request by an empty one and frees its read buffer,
  /// unless an HTTP read or write of the upgrade still uses them (its
  /// completion releases them then).
  void ResetHttpBuffers();

 private:
  // The WebSocket stream over the base's TLS stream, and the HTTP objects of
  // the server-side upgrade; defined with the WebSocket library.
  struct Stream;
  struct Upgrade;

  template <typename Body>
  void Guarded(const char* prefix, Body&& body);

  // Guarded by `mutex`. While set, holds a shared pointer to this.
  Handler readHandler;
  // Guarded by `mutex` (created without it on the client side, where the
  // TLS handshake's completion is the only user).
  std::unique_ptr<Stream> stream;
  // Guarded by `mutex`; always present.
  std::unique_ptr<Upgrade> upgrade;
  // Guarded by `mutex`: the WebSocket handshake completed, so a close starts
  // with a close frame.
  bool webSocketOpened = false;
  // Guarded by `mutex`: an HTTP read or write of the upgrade is under way and
  // uses `upgrade`, which must then not be released.
  bool upgradeIoPending = false;
};
