// The connection of the TCP actor transport over a TCP socket, with or
// without TLS on it. Internal to the transport (brings in Boost.Asio).
#pragma once

#include <memory>

#include "Actors/TcpTransport/TcpConnectionCommon.h"
#include "Common/Logging/Logger.h"

/// Reads incoming frames in two reads each (the fixed header, then the
/// optional header and the body in one scatter read), checks them as it goes,
/// and reacts to the end of TLS handshakes. Never more than one read is
/// outstanding: header, body, then the header of the next frame.
///
/// The read completion handlers are installed by the life cycle of the base
/// (SetUpReadHandlers) and keep the connection alive until reset.
class TcpConnection : public TcpConnectionCommon, public Logger {
 public:
  /// For a socket the listener accepted; logs nothing.
  TcpConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                const TcpMessageFactory& factory);
  /// For an outgoing connection; logs "New connection ... accepted." at debug.
  TcpConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                std::shared_ptr<TcpTransportConfig> config);
  ~TcpConnection() override;

  TcpConnectionInfo GetConnectionInfo() const override;
  std::shared_ptr<TcpConnectionCommon> GetSharedPtr() override;
  void SetUpReadHandlers() override;
  void ResetReadHandlers() override;
  void OnTLSClientHandshake(const boost::system::error_code& result) override;
  void OnTLSServerHandshake(const boost::system::error_code& result) override;
  void BeginMessageHeaderRead() override;
  void AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) override;

  /// The TCP socket, for the CONNECT tunnel's exchange on a connection that
  /// reads no frames of its own; null after ReleaseSocket.
  boost::asio::ip::tcp::socket* GetSocket() { return socket.get(); }

  void EndMessageHeaderReadGuarded(const boost::system::error_code& result, std::size_t bytes) noexcept;
  bool EndMessageHeaderRead(const boost::system::error_code& result, std::size_t bytes);
  void BeginOptHeaderAndBodyRead();
  void EndOptHeaderAndBodyReadGuarded(const boost::system::error_code& result,
                                      std::size_t bytes) noexcept;
  bool EndOptHeaderAndBodyRead(const boost::system::error_code& result, std::size_t bytes);

 private:
  template <typename Buffers>
  void AsyncReadAll(const Buffers& buffers, Handler handler);

  // Guarded by `mutex`: empty, or bound to a shared pointer to this.
  Handler headerReadHandler;
  Handler bodyReadHandler;
};
