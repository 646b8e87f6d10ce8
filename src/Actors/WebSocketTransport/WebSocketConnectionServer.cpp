#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/Internal/WebSocketSession.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

void WebSocketConnection::OnWebSocketServerHandshake(const boost::system::error_code& result, std::size_t bytes) {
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
        upgrade_->interim = http::response<http::empty_body>(http::status::continue_, upgrade_->request.version());
        upgrade_->interim.set(http::field::server, WebSocketSession::kServerName);
        upgrade_->request.erase(http::field::expect);
        upgradeIoPending_ = true;
        http::async_write(*tls, upgrade_->interim, [self](const boost::system::error_code& error, std::size_t) {
          self->OnInterimResponse(error);
        });
        return;
      }
      StartAccept();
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
    WithStreams(false, [&](tcp::socket&, TlsStream*) {
      ThreadMutexLock lock(sessionMutex_);
      if (!stream_) {
        return;
      }
      StartAccept();
    });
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
