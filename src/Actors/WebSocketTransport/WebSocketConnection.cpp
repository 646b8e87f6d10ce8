#include "Actors/WebSocketTransport/WebSocketConnection.h"

#include <chrono>
#include <thread>
#include <utility>

#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "DevSupport/DebugPointManager.h"

// The session's parts are compiled apart, each with the WebSocket operations
// it starts: the client's opening (WebSocketConnectionClient.cpp), the
// server's read of the upgrade (WebSocketConnectionServer.cpp) and its
// accept (WebSocketConnectionAccept.cpp), reading, writing and closing
// (WebSocketConnectionRead/Write/Close.cpp).

namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

namespace {

constexpr const char* kLoggerName = "Wss.Connection";

}  // namespace

websocket::permessage_deflate WebSocketSession::DeflateOption() {
  websocket::permessage_deflate option;
  option.client_enable = true;
  option.server_enable = true;
  option.server_max_window_bits = 15;
  option.client_max_window_bits = 15;
  option.server_no_context_takeover = false;
  option.client_no_context_takeover = false;
  option.compLevel = 8;
  option.memLevel = 4;
  option.msg_size_threshold = 0;
  return option;
}

WebSocketConnection::WebSocketConnection(boost::asio::io_context* ioContext, const RemoteTcpEndpoint& remote,
                                         const TcpMessageFactory& factory, std::shared_ptr<TLSContext> tlsContext,
                                         std::shared_ptr<TcpTransportConfig> config)
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config),
                          InfoWithoutSocket::Stored),
      Logger(kLoggerName),
      upgrade_(std::make_unique<Upgrade>()) {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<tcp::socket> socket, const TcpMessageFactory& factory)
    : TcpConnectionCommon(std::move(socket), factory, InfoWithoutSocket::Stored),
      Logger(kLoggerName),
      upgrade_(std::make_unique<Upgrade>()) {}

WebSocketConnection::~WebSocketConnection() {
  DisconnectOnDestruction();
  // The WebSocket stream refers to the base's TLS stream: it goes first.
  ThreadMutexLock lock(sessionMutex_);
  upgrade_.reset();
  stream_.reset();
}

void WebSocketConnection::OnDisconnecting() { ResetHttpBuffers(); }

void WebSocketConnection::OnTlsHandshake(Side side, const boost::system::error_code& result) {
  if (side == Side::Client) {
    Guarded("Error after client TLS handshake ", [&] {
      if (result) {
        ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": " << result.message());
        NoteClientHandshakeFailure(result);
        Disconnect();
        return;
      }
      ORVIK_LOG_DEBUG(*this, "TLS client handshake succeeded for " << Describe());
      OpenSession(Side::Client);
    });
    return;
  }
  if (ORVIK_DEBUG_CONDITION("WssHandshake.SlowDown")) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  Guarded("Error after server TLS handshake ", [&] {
    if (result) {
      ORVIK_LOG_DEBUG(*this, "TLS server handshake failed for " << Describe() << ": " << result.message());
      Disconnect();
      return;
    }
    ORVIK_DEBUG_POINT("WssHandshake");
    ORVIK_LOG_DEBUG(*this, "TLS server handshake succeeded for " << Describe());
    OpenSession(Side::Server);
  });
}
