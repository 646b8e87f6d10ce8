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
using std::placeholders::_1;
using std::placeholders::_2;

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
    : TcpConnectionCommon(ioContext, remote, factory, std::move(tlsContext), std::move(config)),
      Logger(kLoggerName),
      upgrade(std::make_unique<Upgrade>()) {
  ORVIK_LOG_DEBUG(*this, "New connection " << Describe() << " accepted.");
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                                         const TcpMessageFactory& factory)
    : TcpConnectionCommon(std::move(socket), factory),
      Logger(kLoggerName),
      upgrade(std::make_unique<Upgrade>()) {}

WebSocketConnection::~WebSocketConnection() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    beingDestroyed = true;
  }
  DisconnectInternal();
  // The WebSocket stream refers to the base's TLS stream: it goes first.
  upgrade.reset();
  stream.reset();
  readHandler = nullptr;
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

void WebSocketConnection::Disconnect() {
  ResetHttpBuffers();
  DisconnectInternal();
}

TcpConnectionInfo WebSocketConnection::GetConnectionInfo() const { return CurrentInfo(); }

std::shared_ptr<TcpConnectionCommon> WebSocketConnection::GetSharedPtr() {
  return shared_from_this();
}

void WebSocketConnection::SetUpReadHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
  readHandler = std::bind(&WebSocketConnection::EndMessageReadGuarded, self, _1, _2);
}

void WebSocketConnection::ResetReadHandlers() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  readHandler = nullptr;
}

// -- Client side ---------------------------------------------------------------

void WebSocketConnection::OnTLSClientHandshake(const boost::system::error_code& result) {
  Guarded("Error after client TLS handshake ", [&] {
    if (result) {
      ORVIK_LOG_DEBUG(*this, "TLS client handshake failed for " << Describe() << ": "
                                                                << result.message());
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "TLS client handshake succeeded for " << Describe());
    // Under the mutex although only this completion uses the stream so far:
    // a disconnect on another thread reads `stream` to choose how to close.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!tlsStream) {
      // Closed meanwhile and the socket handed back: nothing to build on.
      Disconnect();
      return;
    }
    stream = std::make_unique<Stream>(*tlsStream);
    if (config && config->compressionEnabled) {
      stream->ws.set_option(DeflateOption());
    }
    stream->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::user_agent, "Orvik daemon"); }));
    stream->ws.binary(true);
    // The connect timer of the base bounds the handshake; the Host header is
    // sent empty, as the peers expect.
    auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
    stream->ws.async_handshake("", "/",
                               std::bind(&WebSocketConnection::OnWebSocketClientHandshake, self, _1));
  });
}

void WebSocketConnection::OnWebSocketClientHandshake(const boost::system::error_code& result) {
  Guarded("Error after websocket client handshake ", [&] {
    if (!result) {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      webSocketOpened = true;
    }
    if (!result && OnConnectionEstablished()) {
      ORVIK_LOG_DEBUG(*this, "WebSocket client handshake succeeded for " << Describe());
      return;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket client handshake failed for " << Describe() << ": "
                                                                    << result.message());
    Disconnect();
  });
}

// -- Server side ---------------------------------------------------------------

void WebSocketConnection::OnTLSServerHandshake(const boost::system::error_code& result) {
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
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!tlsStream) {
      // Closed meanwhile and the socket handed back: nothing to build on.
      Disconnect();
      return;
    }
    stream = std::make_unique<Stream>(*tlsStream);
    if (config && config->compressionEnabled) {
      stream->ws.set_option(DeflateOption());
    }
    stream->ws.set_option(websocket::stream_base::timeout{
        std::chrono::seconds(30), websocket::stream_base::none(), false});
    stream->ws.binary(true);
    stream->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, kServerName);
    }));
    // The upgrade request is read here rather than by the accept, so that a
    // plain HTTP request can be told apart and dropped without an answer.
    // The parser's defaults refuse more than 8192 header bytes and any body.
    auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
    upgradeIoPending = true;
    http::async_read(*tlsStream, upgrade->upgradeBuffer, upgrade->request,
                     std::bind(&WebSocketConnection::OnWebSocketServerHandshake, self, _1, _2));
  });
}

void WebSocketConnection::OnWebSocketServerHandshake(const boost::system::error_code& result,
                                                     std::size_t bytes) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    upgradeIoPending = false;
  }
  Guarded("Error on WebSocket HTTP handshake read ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "Http read failed: " << result.message());
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "Http read succeeded. Bytes read: " << bytes);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!stream || !websocket::is_upgrade(upgrade->request)) {
      ORVIK_LOG_DEBUG(*this, "Http request was not an upgrade request. Disconnecting...");
      Disconnect();
      return;
    }
    ORVIK_LOG_DEBUG(*this, "Accepting websocket connection...");
    auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
    const auto expect = upgrade->request.find(http::field::expect);
    if (expect != upgrade->request.end() && beast::iequals(expect->value(), "100-continue")) {
      // The library's accept writes its interim response from a copy it has
      // already moved from, so the Server header goes missing: the interim
      // response is written here instead, and the accept sees no Expect.
      upgrade->interim = http::response<http::empty_body>(http::status::continue_,
                                                          upgrade->request.version());
      upgrade->interim.set(http::field::server, kServerName);
      upgrade->request.erase(http::field::expect);
      upgradeIoPending = true;
      http::async_write(*tlsStream, upgrade->interim,
                        [self](const boost::system::error_code& error, std::size_t) {
                          self->OnInterimResponse(error);
                        });
      return;
    }
    stream->ws.async_accept(upgrade->request, std::bind(&WebSocketConnection::OnAccept, self, _1));
  });
}

void WebSocketConnection::OnInterimResponse(const boost::system::error_code& result) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    upgradeIoPending = false;
  }
  Guarded("Error on WebSocket HTTP handshake read ", [&] {
    if (result) {
      ORVIK_LOG_ERROR(*this, "WebSocket connection accept failed: " << result.message());
      Disconnect();
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!stream) {
      return;
    }
    auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
    stream->ws.async_accept(upgrade->request, std::bind(&WebSocketConnection::OnAccept, self, _1));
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
      std::lock_guard<std::recursive_mutex> lock(mutex);
      webSocketOpened = true;
    }
    ORVIK_LOG_DEBUG(*this, "WebSocket connection accepted");
    callbacks.onConnected.Call(this);
  });
}

void WebSocketConnection::ResetHttpBuffers() {
  ExecuteSafe([this] {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (upgradeIoPending) {
      // The operation still reads into or writes from these objects; its
      // completion disconnects or accepts, and releases them then.
      return;
    }
    upgrade->request = http::request<http::empty_body>();
    upgrade->interim = http::response<http::empty_body>();
    upgrade->upgradeBuffer.clear();
    upgrade->upgradeBuffer.shrink_to_fit();
  });
}

// -- Reading -------------------------------------------------------------------

void WebSocketConnection::BeginMessageHeaderRead() {
  auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
  boost::asio::dispatch(strand, [self] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex);
    if (!self->readHandler || !self->stream || !self->incomingMessage) {
      return;
    }
    auto* message = dynamic_cast<WebSocketMessage*>(self->incomingMessage.get());
    if (message == nullptr) {
      // A transport built with another message factory: nothing can be read.
      ORVIK_LOG_ERROR(*self, "Connection " << self->Describe()
                                           << " has no WebSocket message to read into");
      boost::asio::post(self->strand, [self] { self->Disconnect(); });
      return;
    }
    self->stream->ws.async_read(message->readBuffer, self->readHandler);
  });
}

void WebSocketConnection::EndMessageReadGuarded(const boost::system::error_code& result,
                                                std::size_t bytes) noexcept {
  Guarded("Error on message received: ", [&] {
    const bool ok = EndMessageRead(result, bytes);
    TcpConnectionCommon::EndMessageRead(ok, bytes);
  });
}

bool WebSocketConnection::EndMessageRead(const boost::system::error_code& result,
                                         std::size_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (result) {
    ReportReceiveFailure(result, std::nullopt, std::nullopt);
    return false;
  }
  auto* message = dynamic_cast<WebSocketMessage*>(incomingMessage.get());
  if (message == nullptr || !message->Decode()) {
    DropIncomingMessage();
    return false;
  }
  const std::size_t expected = message->GetHeaderLength() + message->bodyLength;
  if (bytes == expected) {
    RestartInactivityTimer();
    return true;
  }
  // One message carries exactly one frame: more or less is refused.
  ReportReceiveFailure(boost::system::error_code(), expected, bytes);
  return false;
}

// -- Writing -------------------------------------------------------------------

void WebSocketConnection::AsyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                                     Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!stream) {
    boost::asio::post(strand, [handler = std::move(handler)] {
      handler(boost::asio::error::not_connected, 0);
    });
    return;
  }
  stream->ws.async_write(buffers, std::move(handler));
}

// -- Closing -------------------------------------------------------------------

void WebSocketConnection::AsyncClose() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Before the WebSocket handshake has completed the peer speaks no
  // WebSocket yet (or was refused one): a close frame would only make the
  // close wait for an answer that never comes.
  if (!stream || !webSocketOpened) {
    TcpConnectionCommon::AsyncClose();
    return;
  }
  auto self = std::static_pointer_cast<WebSocketConnection>(GetSharedPtr());
  boost::asio::dispatch(strand, [self] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex);
    self->stream->ws.async_close(websocket::close_code::normal,
                                 std::bind(&WebSocketConnection::OnClose, self, _1));
  });
}

void WebSocketConnection::OnClose(const boost::system::error_code& result) {
  if (result == websocket::error::closed || result == boost::asio::error::operation_aborted) {
    ORVIK_LOG_DEBUG(*this, "WebSocketConnection already closed.");
  } else if (result) {
    ORVIK_LOG_ERROR(*this, "WebSocketConnection failed to close: " << result.message());
  }
  TcpConnectionCommon::AsyncClose();
}
