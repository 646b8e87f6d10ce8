// The pieces of the WebSocket connection tests: TLS contexts made from test
// certificates, a server that starts a WebSocket connection for each accepted
// socket, raw WebSocket peers that send what the tests want and a
// byte-counting TCP relay. Everything listens on 127.0.0.1 and every wait is bounded.
// The peers' Beast and Asio code lives in units compiled once (WssTestSupport.cpp,
// WssRawClient.cpp, WssRawServer.cpp), so a test file that includes this pays
// only for the types it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpConnectionBase.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "Crypto/TLSContext.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "ConnectionEvents.h"
#include "IoThread.h"

namespace WssTest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(10);
inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// -- TLS -----------------------------------------------------------------------

// Server certificate for "wss.test" issued by the test CA; clients trust the
// CA and check the name.
TLSConfiguration TlsConfiguration();
const TLSContextFactory& Tls();

// -- Frames ----------------------------------------------------------------------

inline constexpr uint16_t kRequestType = 10;
inline constexpr uint16_t kResponseType = 11;

// An outgoing frame with its header written.
std::unique_ptr<TcpMessage> MakeFrame(uint16_t type, const std::string& sender, const std::string& destination,
                                      const std::string& body);

// The bytes of a frame as one WebSocket message carries them.
std::string FrameBytes(uint16_t type, const std::string& sender, const std::string& destination,
                       const std::string& body);

std::string BodyOf(const TcpMessage& message);

// -- Connections -----------------------------------------------------------------

// A connection and its recorder.
struct Peer {
  std::shared_ptr<TcpConnectionBase> connection;
  std::shared_ptr<ConnectionEvents> events = std::make_shared<ConnectionEvents>();
};

// -- The server side: one WebSocket connection per accepted socket -----------

class WssServer {
 public:
  WssServer(IoThread& io, std::shared_ptr<TcpTransportConfig> config);
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  unsigned short Port() const;
  tcp::endpoint Endpoint() const;

  // The n-th accepted connection (from 0), waiting for it.
  Peer At(size_t index);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// -- Raw peers ---------------------------------------------------------------------

// A TLS client that speaks WebSocket (or raw HTTP) to a server connection.
// Every step runs on a private loop, bounded in time; a step that does not
// complete reports asio::error::timed_out.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  boost::system::error_code Connect(unsigned short port);
  boost::system::error_code Handshake(websocket::response_type& response, bool deflate);
  boost::system::error_code Send(const std::string& bytes);
  // Reads one message; its text in `message`.
  boost::system::error_code Receive(std::string& message);
  boost::system::error_code Close();
  // Raw bytes on the TLS stream, below the WebSocket layer.
  boost::system::error_code WriteRaw(const std::string& bytes);
  // One HTTP response read from the TLS stream.
  boost::system::error_code ReadResponse(http::response<http::string_body>& response);
  // Reads raw bytes until the peer ends the stream; what arrived in `bytes`.
  boost::system::error_code ReadToEnd(std::string& bytes);

  // The close frame's reason the server sent, once the stream was closed.
  websocket::close_reason Reason() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A TLS WebSocket server of the test's own, for one client connection: it
// keeps the upgrade request it was sent and answers with a plain accept.
class RawServer {
 public:
  explicit RawServer(bool deflate);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  unsigned short Port() const;

  // The request once read, or nothing within the wait.
  std::optional<http::request<http::string_body>> Request();

  // Whether the accept completed (and its error).
  std::optional<boost::system::error_code> Accepted();

  // Reads one message from the accepted client.
  std::optional<std::string> Receive();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// -- A byte-counting relay -----------------------------------------------------------

// Forwards every connection it accepts to `upstream` and counts the bytes
// that travel from its clients to the upstream, as they are on the wire.
class Relay {
 public:
  explicit Relay(tcp::endpoint upstream);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  tcp::endpoint Endpoint() const;
  uint64_t Upstream() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace WssTest
