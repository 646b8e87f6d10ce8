#include "Actors/WebSocketTransport/WebSocketConnection.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "Common/GuardedExecution.h"
#include "DevSupport/DebugPointManager.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

struct WebSocketConnection::Stream {
  explicit Stream(TlsStream& tls) : ws(tls) {}
  // permessage-deflate compiled in; whether it is used is negotiated.
  websocket::stream<TlsStream&, true> ws;
};

struct WebSocketConnection::Upgrade {
  http::request<http::empty_body> request;
  beast::flat_buffer upgradeBuffer;
  // The interim response to "Expect: 100-continue"; alive until written.
  http::response<http::empty_body> interim;
};

namespace {

constexpr const char* kLoggerName = "Wss.Connection";
constexpr const char* kServerName = "Orvik WSS Server";

// Window of 15 bits with context takeover, level 8, memory level 4, every
// message compressed: offered by clients, accepted by servers.
websocket::permessage_deflate DeflateOption() {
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

}  // namespace

WebSocketConnection::WebSocketConnection(boost::asio::io_context* ioContext,
                                         const RemoteTcpEndpoint& remote,
                                         const TcpMessageFactory& factory,
                                         std::shared_ptr<TLSContext> tlsContext,
                                         std::shared_ptr<TcpTransportConfig> config)
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config),
                          InfoWithoutSocket::Stored),
      Logger(kLoggerName),
      upgrade_(std::make_unique<Upgrade>()) {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<tcp::socket> socket,
                                         const TcpMessageFactory& factory)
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

template <typename Body>
void WebSocketConnection::Guarded(const char* prefix, Body&& body) {
  ExecuteGuarded(std::forward<Body>(body),
                 [this, prefix](const std::string& failure) {
                   ORVIK_LOG_DEBUG(*this, prefix << failure);
                   Disconnect();
                 },
                 ExceptionDetails::Level::Detailed);
}

void WebSocketConnection::OnDisconnecting() { ResetHttpBuffers(); }

void WebSocketConnection::OnTlsHandshake(Side side, const boost::system::error_code& result) {
  if (side == Side::Client) {
    Guarded("Error after client TLS handshake ", [&] {
      if (result) {
        ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": "
                                                                  << result.message());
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
      ORVIK_LOG_DEBUG(*this, "TLS server handshake failed for " << Describe() << ": "
                                                                << result.message());
      Disconnect();
      return;
    }
    ORVIK_DEBUG_POINT("WssHandshake");
    ORVIK_LOG_DEBUG(*this, "TLS server handshake succeeded for " << Describe());
    OpenSession(Side::Server);
  });
}

// -- Opening -------------------------------------------------------------------

void WebSocketConnection::OpenSession(Side side) {
  const std::shared_ptr<TcpTransportConfig> config = Config();
  const bool deflate = config && config->compressionEnabled;
  auto self = SharedAs<WebSocketConnection>();
  bool opening = false;
  WithStreams(false, [&](tcp::socket&, TlsStream* tls) {
    if (tls == nullptr) {
      return;  // closed meanwhile and the socket handed back
    }
    ThreadMutexLock lock(sessionMutex_);
    stream_ = std::make_unique<Stream>(*tls);
    if (deflate) {
      stream_->ws.set_option(DeflateOption());
    }
    stream_->ws.binary(true);
    if (side == Side::Client) {
      stream_->ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(http::field::user_agent, "Orvik daemon"); }));
      // The connect timer of the base bounds the handshake; the Host header is
      // sent empty, as the peers expect.
      stream_->ws.async_handshake("", "/", [self](const boost::system::error_code& error) {
        self->OnWebSocketClientHandshake(error);
      });
    } else {
      stream_->ws.set_option(websocket::stream_base::timeout{
          std::chrono::seconds(30), websocket::stream_base::none(), false});
      stream_->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, kServerName);
      }));
      // The upgrade request is read here rather than by the accept, so that a
      // plain HTTP request can be told apart and dropped without an answer.
      // The parser's defaults refuse more than 8192 header bytes and any body.
      upgradeIoPending_ = true;
      http::async_read(*tls, upgrade_->upgradeBuffer, upgrade_->request,
                       [self](const boost::system::error_code& error, std::size_t bytes) {
                         self->OnWebSocketServerHandshake(error, bytes);
                       });
    }
    opening = true;
  });
  if (!opening) {
    Disconnect();
  }
}

// -- Client side ---------------------------------------------------------------

void WebSocketConnection::OnWebSocketClientHandshake(const boost::system::error_code& result) {
  Guarded("Error after websocket client handshake ", [&] {
    if (!result) {
      ThreadMutexLock lock(sessionMutex_);
      webSocketOpened_ = true;
    }
    if (!result && SessionOpened(Side::Client)) {
      ORVIK_LOG_DEBUG(*this, "WebSocket client handshake succeeded for " << Describe());
      return;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket client handshake failed for " << Describe() << ": "
                                                                    << result.message());
    Disconnect();
  });
}

// -- Server side ---------------------------------------------------------------

void WebSocketConnection::OnWebSocketServerHandshake(const boost::system::error_code& result,
                                                     std::size_t bytes) {
  {
    ThreadMutexLock lock(sessionMutex_);
    upgradeIoPending_ = false;
  }
  Guarded("Error on WebSocket HTTP handshake read ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "Http read failed: " << result.message());
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "Http read succeeded. Bytes read: " << bytes);
    auto self = SharedAs<WebSocketConnection>();
    bool accepting = false;
    WithStreams(false, [&](tcp::socket&, TlsStream* tls) {
      ThreadMutexLock lock(sessionMutex_);
      if (!stream_ || tls == nullptr || !websocket::is_upgrade(upgrade_->request)) {
        return;
      }
      ORVIK_LOG_DEBUG(*this, "Accepting websocket connection...");
      accepting = true;
      const auto expect = upgrade_->request.find(http::field::expect);
      if (expect != upgrade_->request.end() && beast::iequals(expect->value(), "100-continue")) {
        // The library's accept writes its interim response from a copy it has
        // already moved from, so the Server header goes missing: the interim
        // response is written here instead, and the accept sees no Expect.
        upgrade_->interim = http::response<http::empty_body>(http::status::continue_,
                                                             upgrade_->request.version());
        upgrade_->interim.set(http::field::server, kServerName);
        upgrade_->request.erase(http::field::expect);
        upgradeIoPending_ = true;
        http::async_write(*tls, upgrade_->interim,
                          [self](const boost::system::error_code& error, std::size_t) {
                            self->OnInterimResponse(error);
                          });
        return;
      }
      stream_->ws.async_accept(upgrade_->request,
                               [self](const boost::system::error_code& error) { self->OnAccept(error); });
    });
    if (!accepting) {
      ORVIK_LOG_DEBUG(*this, "Http request was not an upgrade request. Disconnecting...");
      Disconnect();
    }
  });
}

void WebSocketConnection::OnInterimResponse(const boost::system::error_code& result) {
  {
    ThreadMutexLock lock(sessionMutex_);
    upgradeIoPending_ = false;
  }
  Guarded("Error on WebSocket HTTP handshake read ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "WebSocket connection accept failed: " << result.message());
      Disconnect();
      return;
    }
    auto self = SharedAs<WebSocketConnection>();
    WithStreams(false, [&](tcp::socket&, TlsStream*) {
      ThreadMutexLock lock(sessionMutex_);
      if (!stream_) {
        return;
      }
      stream_->ws.async_accept(upgrade_->request,
                               [self](const boost::system::error_code& error) { self->OnAccept(error); });
    });
  });
}

void WebSocketConnection::OnAccept(const boost::system::error_code& result) {
  Guarded("Error after server TLS handshake ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "WebSocket connection accept failed: " << result.message());
      Disconnect();
      return;
    }
    ResetHttpBuffers();
    {
      ThreadMutexLock lock(sessionMutex_);
      webSocketOpened_ = true;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket connection accepted");
    SessionOpened(Side::Server);
  });
}

void WebSocketConnection::ResetHttpBuffers() {
  ExecuteSafe([this] {
    ThreadMutexLock lock(sessionMutex_);
    if (upgradeIoPending_) {
      // The operation still reads into or writes from these objects; its
      // completion disconnects or accepts, and releases them then.
      return;
    }
    upgrade_->request = http::request<http::empty_body>();
    upgrade_->interim = http::response<http::empty_body>();
    upgrade_->upgradeBuffer.clear();
    upgrade_->upgradeBuffer.shrink_to_fit();
  });
}

// -- Reading -------------------------------------------------------------------

void WebSocketConnection::ReadFrame(TcpMessage& frame) {
  auto self = SharedAs<WebSocketConnection>();
  auto* message = dynamic_cast<WebSocketMessage*>(&frame);
  if (message == nullptr) {
    // A transport built with another message factory: nothing can be read.
    ORVIK_LOG_ERROR(*this, "Connection " << Describe() << " has no WebSocket message to read into");
    Post([self] { self->Disconnect(); });
    return;
  }
  WithStreams(true, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    if (!stream_) {
      return;
    }
    stream_->ws.async_read(message->readBuffer,
                           [self, message](const boost::system::error_code& result, std::size_t bytes) {
                             self->OnMessageRead(*message, result, bytes);
                           });
  });
}

void WebSocketConnection::OnMessageRead(WebSocketMessage& message,
                                        const boost::system::error_code& result, std::size_t bytes) {
  Guarded("Error on message received: ", [&] {
    if (result) {
      FrameFailed(result, std::nullopt, std::nullopt);
      return;
    }
    if (!message.Decode()) {
      FrameRefused();
      return;
    }
    const std::size_t expected = message.GetHeaderLength() + message.bodyLength;
    if (bytes != expected) {
      // One message carries exactly one frame: more or less is refused.
      FrameFailed(boost::system::error_code(), expected, bytes);
      return;
    }
    ReceiveProgress(0);
    FrameReceived(bytes);
  });
}

// -- Writing -------------------------------------------------------------------

void WebSocketConnection::WriteFrame(const std::vector<boost::asio::const_buffer>& buffers,
                                     Handler handler) {
  bool writing = false;
  WithStreams(false, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    if (!stream_) {
      return;
    }
    stream_->ws.async_write(buffers, std::move(handler));
    writing = true;
  });
  if (!writing) {
    Post([handler = std::move(handler)] { handler(boost::asio::error::not_connected, 0); });
  }
}

// -- Closing -------------------------------------------------------------------

void WebSocketConnection::CloseSession() {
  auto self = SharedAs<WebSocketConnection>();
  bool closing = false;
  WithStreams(false, [&](tcp::socket&, TlsStream*) {
    ThreadMutexLock lock(sessionMutex_);
    // Before the WebSocket handshake has completed the peer speaks no
    // WebSocket yet (or was refused one): a close frame would only make the
    // close wait for an answer that never comes.
    if (!stream_ || !webSocketOpened_) {
      return;
    }
    stream_->ws.async_close(websocket::close_code::normal,
                            [self](const boost::system::error_code& error) { self->OnClose(error); });
    closing = true;
  });
  if (!closing) {
    CloseSocket();
  }
}

void WebSocketConnection::OnClose(const boost::system::error_code& result) {
  if (result == websocket::error::closed || result == boost::asio::error::operation_aborted) {
    ORVIK_LOG_DEBUG(*this, "WebSocketConnection already closed.");
  } else if (result) {
    ORVIK_LOG_ERROR(*this, "WebSocketConnection failed to close: " << result.message());
  }
  auto self = SharedAs<WebSocketConnection>();
  Dispatch([self] {
    ExecuteGuarded([&] { self->CloseSocket(); },
                   [self](const std::string& text) {
                     ExecuteSafe([&] {
                       ORVIK_LOG_ERROR(*self, "Failed to async close connection: " << text);
                     });
                   },
                   ExceptionDetails::Level::Detailed);
  });
}
