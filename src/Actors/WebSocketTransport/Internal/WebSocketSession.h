// What the translation units of WebSocketConnection share: the WebSocket
// stream and the upgrade's HTTP objects, defined with the WebSocket library,
// and the connection's guard around its completions. Each unit instantiates
// only the library operations of its own part of the session, so that no one
// of them carries the compile time of all.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Common/GuardedExecution.h"

struct WebSocketConnection::Stream {
  explicit Stream(TlsStream& tls) : ws(tls) {}
  // permessage-deflate compiled in; whether it is used is negotiated.
  boost::beast::websocket::stream<TlsStream&, true> ws;
};

struct WebSocketConnection::Upgrade {
  boost::beast::http::request<boost::beast::http::empty_body> request;
  boost::beast::flat_buffer upgradeBuffer;
  // The interim response to "Expect: 100-continue"; alive until written.
  boost::beast::http::response<boost::beast::http::empty_body> interim;
};

namespace WebSocketSession {

/// The Server header of the upgrade's answers.
inline constexpr const char* kServerName = "Orvik WSS Server";

/// Window of 15 bits with context takeover, level 8, memory level 4, every
/// message compressed: offered by clients, accepted by servers.
boost::beast::websocket::permessage_deflate DeflateOption();

}  // namespace WebSocketSession

template <typename Body>
void WebSocketConnection::Guarded(const char* prefix, Body&& body) {
  ExecuteGuarded(
      std::forward<Body>(body),
      [this, prefix](const std::string& failure) {
        ORVIK_LOG_DEBUG(*this, prefix << failure);
        Disconnect();
      },
      ExceptionDetails::Level::Detailed);
}
