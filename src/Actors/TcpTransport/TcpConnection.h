// The connection of the TCP actor transport over a TCP socket, with or
// without TLS on it. Internal to the transport (brings in Boost.Asio).
#pragma once

#include <memory>

#include "Actors/TcpTransport/TcpConnectionCommon.h"
#include "Common/Logging/Logger.h"

/// Reads incoming frames through a receive buffer of its own, so that one
/// receive yields every small frame that has arrived; a body too large for
/// the buffer is read straight into the frame. Checks frames as it goes and
/// reacts to the end of TLS handshakes. Never more than one read is
/// outstanding. Everything else is the base's.
class TcpConnection : public TcpConnectionCommon, public Logger {
 public:
  /// For a socket the listener accepted; logs nothing.
  TcpConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket, const TcpMessageFactory& factory);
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
  bool JoinsFrames() const override;

  // What the buffered bytes do for the current frame.
  enum class Take { Complete, Refused, NeedBytes, ReadBody };

  void ReadFrames(TcpMessage* message);
  Take TakeFrame(TcpMessage& message);
  void ReceiveMore(TcpMessage& message);
  void OnReceived(TcpMessage& message, const boost::system::error_code& result, std::size_t bytes) noexcept;
  void ReadRestOfBody(TcpMessage& message);
  void OnBodyRead(TcpMessage& message, const boost::system::error_code& result, std::size_t bytes) noexcept;
  template <typename Body>
  void Guarded(Body&& body) noexcept;

  // The receive side: touched only by the read chain, which runs one step at
  // a time (each step starts the next read or ends the chain), so it needs
  // no lock. Bytes [readBegin_, readEnd_) of the buffer are received and not
  // yet taken into a frame.
  std::unique_ptr<char[]> readBuffer_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  // The current frame's fixed header is decoded; its rest is awaited.
  bool headerTaken_ = false;
  // Body bytes of the current frame already in place (for a body read
  // straight into the frame).
  std::size_t bodyFilled_ = 0;
  // The small pieces of the write in flight, copied together so that a
  // batch of small frames leaves in one system call; touched only by the
  // write chain, which has one write in flight at a time.
  std::vector<char> writeStaging_;
};
