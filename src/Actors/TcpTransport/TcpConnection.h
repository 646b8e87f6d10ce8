// The connection of the TCP actor transport over a TCP socket, with or
// without TLS on it. Internal to the transport (brings in Boost.Asio).
#pragma once

#include <memory>

#include "Actors/TcpTransport/TcpConnectionCommon.h"
#include "Common/Logging/Logger.h"

/// Reads incoming frames in two reads each (the fixed header, then the
/// optional header and the body in one scatter read), checks them as it goes,
/// and reacts to the end of TLS handshakes. Never more than one read is
/// outstanding: header, body, then the header of the next frame. Everything
/// else is the base's.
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

  /// Runs `work` on the TCP socket while there is one, under the
  /// connection's lock; for the CONNECT tunnel's exchange on a connection
  /// that reads no frames of its own. False when there is no socket.
  template <typename Work>
  bool WithSocket(Work&& work) {
    return WithStreams(false, [&](boost::asio::ip::tcp::socket& socket, TlsStream*) { work(socket); });
  }

 private:
  void OnTlsHandshake(Side side, const boost::system::error_code& result) override;
  void ReadFrame(TcpMessage& message) override;
  void WriteFrame(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) override;

  void OnHeaderRead(TcpMessage& message, const boost::system::error_code& result,
                    std::size_t bytes) noexcept;
  void ReadBody(TcpMessage& message);
  void OnBodyRead(TcpMessage& message, const boost::system::error_code& result,
                  std::size_t bytes) noexcept;
  template <typename Body>
  void Guarded(Body&& body) noexcept;
};
