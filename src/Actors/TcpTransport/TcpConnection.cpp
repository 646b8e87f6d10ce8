#include "Actors/TcpTransport/TcpConnection.h"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/GuardedExecution.h"

using boost::asio::ip::tcp;
using std::placeholders::_1;
using std::placeholders::_2;

TcpConnection::TcpConnection(std::unique_ptr<tcp::socket> acceptedSocket,
                             const TcpMessageFactory& factory)
    : TcpConnectionCommon(std::move(acceptedSocket), factory), Logger("Tcp.Connection") {}

TcpConnection::TcpConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                             const TcpMessageFactory& factory,
                             std::shared_ptr<TLSContext> tlsContext,
                             std::shared_ptr<TcpTransportConfig> config)
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config)),
      Logger("Tcp.Connection") {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

TcpConnection::~TcpConnection() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    beingDestroyed = true;
  }
  DisconnectInternal();
  bodyReadHandler = nullptr;
  headerReadHandler = nullptr;
}

TcpConnectionInfo TcpConnection::GetConnectionInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!socket) {
    return TcpConnectionInfo();
  }
  return CurrentInfo();
}

std::shared_ptr<TcpConnectionCommon> TcpConnection::GetSharedPtr() { return shared_from_this(); }

void TcpConnection::SetUpReadHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto self = std::static_pointer_cast<TcpConnection>(GetSharedPtr());
  headerReadHandler = std::bind(&TcpConnection::EndMessageHeaderReadGuarded, self, _1, _2);
  bodyReadHandler = std::bind(&TcpConnection::EndOptHeaderAndBodyReadGuarded, self, _1, _2);
}

void TcpConnection::ResetReadHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  headerReadHandler = nullptr;
  bodyReadHandler = nullptr;
}

template <typename Buffers>
void TcpConnection::AsyncReadAll(const Buffers& buffers, Handler handler) {
  if (tlsStream) {
    boost::asio::async_read(*tlsStream, buffers, std::move(handler));
  } else {
    boost::asio::async_read(*socket, buffers, std::move(handler));
  }
}

// -- Reading one frame ---------------------------------------------------------

void TcpConnection::BeginMessageHeaderRead() {
  auto self = std::static_pointer_cast<TcpConnection>(GetSharedPtr());
  boost::asio::dispatch(strand, [self] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex);
    if (self->headerReadHandler && self->incomingMessage) {
      const MemRange header = self->incomingMessage->GetHeaderBuffer();
      self->AsyncReadAll(boost::asio::buffer(header.Data(), header.Size()), self->headerReadHandler);
    }
  });
}

void TcpConnection::EndMessageHeaderReadGuarded(const boost::system::error_code& result,
                                                std::size_t bytes) noexcept {
  ExecuteGuarded(
      [&] {
        if (!EndMessageHeaderRead(result, bytes)) {
          Disconnect();
        }
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

bool TcpConnection::EndMessageHeaderRead(const boost::system::error_code& result, std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!incomingMessage) {
    return false;
  }
  const std::size_t expected = incomingMessage->GetHeaderLength();
  if (result || bytes != expected) {
    ReportReceiveFailure(result, expected, bytes);
    return false;
  }
  if (!incomingMessage->DecodeHeader()) {
    DropIncomingMessage();
    return false;
  }
  bytesReceived += bytes;
  RestartInactivityTimer();
  BeginOptHeaderAndBodyRead();
  return true;
}

void TcpConnection::BeginOptHeaderAndBodyRead() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!IsConnected() || !incomingMessage) {
    return;
  }
  TcpMessage& message = *incomingMessage;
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

  auto self = std::static_pointer_cast<TcpConnection>(GetSharedPtr());
  boost::asio::dispatch(strand, [self, buffers = std::move(buffers)] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex);
    if (self->bodyReadHandler && self->incomingMessage) {
      self->AsyncReadAll(buffers, self->bodyReadHandler);
    }
  });
}

void TcpConnection::EndOptHeaderAndBodyReadGuarded(const boost::system::error_code& result,
                                                   std::size_t bytes) noexcept {
  ExecuteGuarded(
      [&] {
        const bool ok = EndOptHeaderAndBodyRead(result, bytes);
        EndMessageRead(ok, bytes);
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

bool TcpConnection::EndOptHeaderAndBodyRead(const boost::system::error_code& result,
                                            std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!incomingMessage) {
    return false;
  }
  const std::size_t expected = incomingMessage->optionalHeaderLength + incomingMessage->bodyLength;
  if (result || bytes != expected) {
    ReportReceiveFailure(result, expected, bytes);
    return false;
  }
  if (!incomingMessage->ParseOptionalHeader()) {
    DropIncomingMessage();
    return false;
  }
  return true;
}

// -- TLS handshakes ------------------------------------------------------------

void TcpConnection::OnTLSClientHandshake(const boost::system::error_code& result) {
  ExecuteGuarded(
      [&] {
        if (!result && OnConnectionEstablished()) {
          return;
        }
        ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": "
                                                                  << result.message());
        Disconnect();
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

void TcpConnection::OnTLSServerHandshake(const boost::system::error_code& result) {
  ExecuteGuarded(
      [&] {
        if (result) {
          ORVIK_LOG_DEBUG(*this, "TLS server handshake failed for " << Describe() << ": "
                                                                    << result.message());
          Disconnect();
          return;
        }
        ORVIK_LOG_DEBUG(*this, "TLS server handshake succeeded for " << Describe());
        callbacks.onConnected.Call(this);
      },
      [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

// -- Writing -------------------------------------------------------------------

void TcpConnection::AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                               Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (tlsStream) {
    boost::asio::async_write(*tlsStream, buffers, std::move(handler));
  } else {
    boost::asio::async_write(*socket, buffers, std::move(handler));
  }
}
