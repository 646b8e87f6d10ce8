#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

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
      stream_->ws.set_option(WebSocketSession::DeflateOption());
    }
    stream_->ws.binary(true);
    if (side == Side::Client) {
      stream_->ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.set(http::field::user_agent, "Orvik daemon"); }));
      // The connect timer of the base bounds the handshake; the Host header is
      // sent empty, as the peers expect.
      stream_->ws.async_handshake(
          "", "/", [self](const boost::system::error_code& error) { self->OnWebSocketClientHandshake(error); });
    } else {
      stream_->ws.set_option(
          websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
      stream_->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, WebSocketSession::kServerName);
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
