#include "Actors/TcpTransport/TcpConnection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "Actors/LargeBufferPool.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Common/GuardedExecution.h"

using boost::asio::ip::tcp;

namespace {

// Until all is transferred, each system call gets all that is left. Asio's
// own transfer_all hands it at most 64 KiB, which costs a frame of a
// megabyte sixteen calls each way where the socket would take far more.
struct TransferRest {
  std::size_t operator()(const boost::system::error_code& error, std::size_t) const {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

template <typename Buffers, typename Handler>
void AsyncReadAll(tcp::socket& socket, TcpConnectionCommon::TlsStream* tls, const Buffers& buffers,
                  Handler&& handler) {
  if (tls != nullptr) {
    boost::asio::async_read(*tls, buffers, TransferRest{}, std::forward<Handler>(handler));
  } else {
    boost::asio::async_read(socket, buffers, TransferRest{}, std::forward<Handler>(handler));
  }
}

}  // namespace

TcpConnection::TcpConnection(std::unique_ptr<tcp::socket> acceptedSocket, const TcpMessageFactory& factory)
    : TcpConnectionCommon(std::move(acceptedSocket), factory, InfoWithoutSocket::Empty), Logger("Tcp.Connection") {}

TcpConnection::TcpConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                             const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                             std::shared_ptr<TcpTransportConfig> config)
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config),
                          InfoWithoutSocket::Empty),
      Logger("Tcp.Connection") {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

TcpConnection::~TcpConnection() { DisconnectOnDestruction(); }

template <typename Body>
void TcpConnection::Guarded(Body&& body) noexcept {
  ExecuteGuarded(
      std::forward<Body>(body), [this](const std::string&) { Disconnect(); }, ExceptionDetails::Level::Detailed);
}

// -- Reading frames ------------------------------------------------------------

namespace {

// Holds the largest header a frame can announce (its length field has 16
// bits), so the headers of a frame always fit once the buffer is compacted.
constexpr std::size_t kReadBufferSize = 64 * 1024;

}  // namespace

void TcpConnection::ReadFrame(TcpMessage& message) {
  // The start of reading on the connection's current socket: nothing
  // buffered from an earlier one counts.
  readBegin_ = readEnd_ = 0;
  headerTaken_ = false;
  ReadFrames(&message);
}

void TcpConnection::ReadFrames(TcpMessage* message) {
  if (!readBuffer_) {
    // Not value-initialised: only received bytes are ever read from it.
    readBuffer_.reset(new char[kReadBufferSize]);
  }
  while (message != nullptr) {
    switch (TakeFrame(*message)) {
      case Take::Complete:
        message = NextFrame();
        break;
      case Take::Refused:
        FrameRefused();
        return;
      case Take::NeedBytes:
        ReceiveMore(*message);
        return;
      case Take::ReadBody:
        ReadRestOfBody(*message);
        return;
    }
  }
}

TcpConnection::Take TcpConnection::TakeFrame(TcpMessage& message) {
  const char* const data = readBuffer_.get();
  if (!headerTaken_) {
    const MemRange header = message.GetHeaderBuffer();
    if (readEnd_ - readBegin_ < header.Size()) {
      return Take::NeedBytes;
    }
    std::memcpy(header.Data(), data + readBegin_, header.Size());
    readBegin_ += header.Size();
    if (!message.DecodeHeader()) {
      return Take::Refused;
    }
    headerTaken_ = true;
    bodyFilled_ = 0;
  }
  const std::size_t optional = message.optionalHeaderLength;
  const std::size_t body = message.bodyLength;
  const std::size_t buffered = readEnd_ - readBegin_;
  // A frame that fits the buffer is gathered in it; of a larger one only the
  // headers must be buffered, the body goes straight into the frame.
  const bool fits = optional + body <= kReadBufferSize;
  if (buffered < optional || (fits && buffered < optional + body)) {
    return Take::NeedBytes;
  }
  if (optional > 0) {
    if (!message.optionalHeader || message.optionalHeader->Size() < optional) {
      message.optionalHeader = std::make_unique<MutableBuffer>(optional);
    }
    std::memcpy(message.optionalHeader->Data(), data + readBegin_, optional);
  }
  if (!message.body || message.body->Size() < body) {
    message.body = LargeBufferPool::Instance().Acquire(body);
  }
  const std::size_t now = std::min(body, buffered - optional);
  std::memcpy(message.body->Data(), data + readBegin_ + optional, now);
  readBegin_ += optional + now;
  bodyFilled_ = now;
  if (now < body) {
    return Take::ReadBody;
  }
  headerTaken_ = false;
  return message.ParseOptionalHeader() ? Take::Complete : Take::Refused;
}

void TcpConnection::ReceiveMore(TcpMessage& message) {
  if (readBegin_ == readEnd_) {
    readBegin_ = readEnd_ = 0;
  } else if (readBegin_ > 0) {
    std::memmove(readBuffer_.get(), readBuffer_.get() + readBegin_, readEnd_ - readBegin_);
    readEnd_ -= readBegin_;
    readBegin_ = 0;
  }
  const boost::asio::mutable_buffer room(readBuffer_.get() + readEnd_, kReadBufferSize - readEnd_);
  auto self = SharedAs<TcpConnection>();
  Dispatch([self, &message, room] {
    self->WithStreams(true, [&](tcp::socket& socket, TlsStream* tls) {
      auto done = [self, &message](const boost::system::error_code& result, std::size_t bytes) {
        self->OnReceived(message, result, bytes);
      };
      if (tls != nullptr) {
        tls->async_read_some(room, std::move(done));
      } else {
        socket.async_read_some(room, std::move(done));
      }
    });
  });
}

void TcpConnection::OnReceived(TcpMessage& message, const boost::system::error_code& result,
                               std::size_t bytes) noexcept {
  Guarded([&] {
    if (result) {
      FrameFailed(result, std::nullopt, std::nullopt);
      return;
    }
    ReceiveProgress(bytes);
    readEnd_ += bytes;
    ReadFrames(&message);
  });
}

void TcpConnection::ReadRestOfBody(TcpMessage& message) {
  // TakeFrame used up every buffered byte for this body.
  readBegin_ = readEnd_ = 0;
  const boost::asio::mutable_buffer rest(message.body->Data() + bodyFilled_, message.bodyLength - bodyFilled_);
  auto self = SharedAs<TcpConnection>();
  Dispatch([self, &message, rest] {
    self->WithStreams(true, [&](tcp::socket& socket, TlsStream* tls) {
      AsyncReadAll(socket, tls, rest, [self, &message](const boost::system::error_code& result, std::size_t bytes) {
        self->OnBodyRead(message, result, bytes);
      });
    });
  });
}

void TcpConnection::OnBodyRead(TcpMessage& message, const boost::system::error_code& result,
                               std::size_t bytes) noexcept {
  Guarded([&] {
    const std::size_t expected = message.bodyLength - bodyFilled_;
    if (result || bytes != expected) {
      FrameFailed(result, expected, bytes);
      return;
    }
    ReceiveProgress(bytes);
    headerTaken_ = false;
    if (!message.ParseOptionalHeader()) {
      FrameRefused();
      return;
    }
    ReadFrames(NextFrame());
  });
}

// -- TLS handshakes ------------------------------------------------------------

void TcpConnection::OnTlsHandshake(Side side, const boost::system::error_code& result) {
  Guarded([&] {
    if (side == Side::Client) {
      if (!result && SessionOpened(Side::Client)) {
        return;
      }
      ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": " << result.message());
      NoteClientHandshakeFailure(result);
      Disconnect();
      return;
    }
    if (result) {
      ORVIK_LOG_DEBUG(*this, "TLS server handshake failed for " << Describe() << ": " << result.message());
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "TLS server handshake succeeded for " << Describe());
    SessionOpened(Side::Server);
  });
}

// -- Writing -------------------------------------------------------------------

bool TcpConnection::JoinsFrames() const { return true; }

void TcpConnection::WriteFrame(const std::vector<boost::asio::const_buffer>& buffers, Handler handler) {
  // Asio hands at most 64 pieces to one system call: runs of small pieces
  // are copied into one, large bodies go out from where they are.
  constexpr std::size_t kCopiedPiece = 8 * 1024;
  std::size_t staged = 0;
  for (const boost::asio::const_buffer& piece : buffers) {
    if (piece.size() <= kCopiedPiece) {
      staged += piece.size();
    }
  }
  std::vector<boost::asio::const_buffer> joined;
  if (staged == 0 || buffers.size() == 1) {
    joined = buffers;
  } else {
    // Sized once: the pieces point into it.
    writeStaging_.resize(staged);
    char* const base = writeStaging_.data();
    std::size_t used = 0;
    bool lastStaged = false;
    for (const boost::asio::const_buffer& piece : buffers) {
      if (piece.size() > kCopiedPiece) {
        joined.push_back(piece);
        lastStaged = false;
        continue;
      }
      if (piece.size() == 0) {
        continue;
      }
      std::memcpy(base + used, piece.data(), piece.size());
      if (lastStaged) {
        const boost::asio::const_buffer last = joined.back();
        joined.back() = boost::asio::const_buffer(last.data(), last.size() + piece.size());
      } else {
        joined.emplace_back(base + used, piece.size());
      }
      used += piece.size();
      lastStaged = true;
    }
  }
  const bool started = WithStreams(false, [&](tcp::socket& socket, TlsStream* tls) {
    if (tls != nullptr) {
      boost::asio::async_write(*tls, joined, TransferRest{}, std::move(handler));
    } else {
      boost::asio::async_write(socket, joined, TransferRest{}, std::move(handler));
    }
  });
  if (!started) {
    Post([handler = std::move(handler)] { handler(boost::asio::error::not_connected, 0); });
  }
}
