#include "Actors/TcpTransport/TcpConnection.h"

#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/GuardedExecution.h"

using boost::asio::ip::tcp;

namespace {

template <typename Buffers, typename Handler>
void AsyncReadAll(tcp::socket& socket, TcpConnectionCommon::TlsStream* tls, const Buffers& buffers,
                  Handler&& handler) {
  if (tls != nullptr) {
    boost::asio::async_read(*tls, buffers, std::forward<Handler>(handler));
  } else {
    boost::asio::async_read(socket, buffers, std::forward<Handler>(handler));
  }
}

}  // namespace

TcpConnection::TcpConnection(std::unique_ptr<tcp::socket> acceptedSocket,
                             const TcpMessageFactory& factory)
    : TcpConnectionCommon(std::move(acceptedSocket), factory, InfoWithoutSocket::Empty),
      Logger("Tcp.Connection") {}

TcpConnection::TcpConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                             const TcpMessageFactory& factory,
                             std::shared_ptr<TLSContext> tlsContext,
                             std::shared_ptr<TcpTransportConfig> config)
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config),
                          InfoWithoutSocket::Empty),
      Logger("Tcp.Connection") {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

TcpConnection::~TcpConnection() { DisconnectOnDestruction(); }

template <typename Body>
void TcpConnection::Guarded(Body&& body) noexcept {
  ExecuteGuarded(std::forward<Body>(body), [this](const std::string&) { Disconnect(); },
                 ExceptionDetails::Level::Detailed);
}

// -- Reading one frame ---------------------------------------------------------

void TcpConnection::ReadFrame(TcpMessage& message) {
  auto self = SharedAs<TcpConnection>();
  const MemRange header = message.GetHeaderBuffer();
  WithStreams(true, [&](tcp::socket& socket, TlsStream* tls) {
    AsyncReadAll(socket, tls, boost::asio::buffer(header.Data(), header.Size()),
                 [self, &message](const boost::system::error_code& result, std::size_t bytes) {
                   self->OnHeaderRead(message, result, bytes);
                 });
  });
}

void TcpConnection::OnHeaderRead(TcpMessage& message, const boost::system::error_code& result,
                                 std::size_t bytes) noexcept {
  Guarded([&] {
    const std::size_t expected = message.GetHeaderLength();
    if (result || bytes != expected) {
      FrameFailed(result, expected, bytes);
      return;
    }
    if (!message.DecodeHeader()) {
      FrameRefused();
      return;
    }
    ReceiveProgress(bytes);
    ReadBody(message);
  });
}

void TcpConnection::ReadBody(TcpMessage& message) {
  if (!IsConnected()) {
    return;
  }
  std::vector<boost::asio::mutable_buffer> buffers;
  buffers.reserve(2);
  if (message.optionalHeaderLength > 0) {
    if (!message.optionalHeader || message.optionalHeader->Size() < message.optionalHeaderLength) {
      message.optionalHeader = std::make_unique<MutableBuffer>(message.optionalHeaderLength);
    }
    buffers.emplace_back(message.optionalHeader->Data(), message.optionalHeaderLength);
  }
  if (!message.body || message.body->Size() < message.bodyLength) {
    message.body = std::make_unique<MutableBuffer>(message.bodyLength);
  }
  buffers.emplace_back(message.body->Data(), message.bodyLength);

  auto self = SharedAs<TcpConnection>();
  Dispatch([self, &message, buffers = std::move(buffers)] {
    self->WithStreams(true, [&](tcp::socket& socket, TlsStream* tls) {
      AsyncReadAll(socket, tls, buffers,
                   [self, &message](const boost::system::error_code& result, std::size_t bytes) {
                     self->OnBodyRead(message, result, bytes);
                   });
    });
  });
}

void TcpConnection::OnBodyRead(TcpMessage& message, const boost::system::error_code& result,
                               std::size_t bytes) noexcept {
  Guarded([&] {
    const std::size_t expected = message.optionalHeaderLength + message.bodyLength;
    if (result || bytes != expected) {
      FrameFailed(result, expected, bytes);
      return;
    }
    if (!message.ParseOptionalHeader()) {
      FrameRefused();
      return;
    }
    FrameReceived(bytes);
  });
}

// -- TLS handshakes ------------------------------------------------------------

void TcpConnection::OnTlsHandshake(Side side, const boost::system::error_code& result) {
  Guarded([&] {
    if (side == Side::Client) {
      if (!result && SessionOpened(Side::Client)) {
        return;
      }
      ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": "
                                                                << result.message());
      Disconnect();
      return;
    }
    if (result) {
      ORVIK_LOG_DEBUG(*this, "TLS server handshake failed for " << Describe() << ": "
                                                                << result.message());
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "TLS server handshake succeeded for " << Describe());
    SessionOpened(Side::Server);
  });
}

// -- Writing -------------------------------------------------------------------

void TcpConnection::WriteFrame(const std::vector<boost::asio::const_buffer>& buffers,
                               Handler handler) {
  const bool started = WithStreams(false, [&](tcp::socket& socket, TlsStream* tls) {
    if (tls != nullptr) {
      boost::asio::async_write(*tls, buffers, std::move(handler));
    } else {
      boost::asio::async_write(socket, buffers, std::move(handler));
    }
  });
  if (!started) {
    Post([handler = std::move(handler)] { handler(boost::asio::error::not_connected, 0); });
  }
}
