/*
 * Runs WebSocketConnection over real loopback traffic, as client and as server, through TCP, TLS,
 * the WebSocket upgrade, message frames and the close. Both ends work on the fixture's IoThread,
 * while the test body blocks on the events each Peer records and on captured log lines. A test
 * first waits until both ends are connected, then sends, and reads results only after the matching
 * wait has returned. RawServer, RawClient and Relay take over one end or the middle where a test
 * must see or forge what travels on the wire.
 */
#include "Actors/WebSocketTransport/WebSocketConnection.h"

#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include "Common/Proxy/TcpProxyConfig.h"
#include "TinyProxy.h"
#include "WssTestSupport.h"
#include "LogCapture.h"
#include "TestDeadline.h"

namespace {

using namespace WssTest;

// Lines of the connection loggers and of the root logger, at debug.
class ConnectionLog {
 public:
  // The old level is saved before the body raises it. Flushing comes before clearing so that lines
  // still on their way from an earlier test are dropped too and cannot satisfy a wait in this one.
  ConnectionLog()
      : capture_(CapturedLog::Instance()),
        connection_(Poco::Logger::get("Wss.Connection")),
        saved_(connection_.getLevel()),
        root_(Poco::Message::PRIO_DEBUG) {
    connection_.setLevel(Poco::Message::PRIO_DEBUG);
    capture_.Flush();
    capture_.Clear();
  }
  // Poco loggers are shared by name across the process, so a level left at debug would carry over
  // into later tests.
  ~ConnectionLog() { connection_.setLevel(saved_); }

  // Waits (bounded) until a line containing `part` was captured; its text.
  std::optional<std::string> WaitFor(const std::string& part) { return capture_.WaitFor(part, kWait); }

  size_t Count(const std::string& part) { return capture_.FlushMatching(part).size(); }

 private:
  CapturedLog& capture_;
  Poco::Logger& connection_;
  // Must stay declared after connection_: members are initialised in declaration order, and this
  // one reads its value through that reference.
  int saved_;
  ScopedRootLevel root_;
};

// Base of the tests here. It creates client connections, remembers them for TearDown and offers
// ExpectDelivered as the check that a connection really carries messages. Servers are locals of
// each test, so they are already gone when TearDown runs.
class WebSocketConnectionTest : public ::testing::Test {
 protected:
  // Returns a new object on every call, so a test may change its own copy, as the stall test does
  // with the timeouts, without touching another connection's settings.
  std::shared_ptr<TcpTransportConfig> Config(bool compression) {
    auto config = std::make_shared<TcpTransportConfig>();
    config->compressionEnabled = compression;
    return config;
  }

  // A client connection to `target` (directly, or through `proxy`).
  Peer Client(const tcp::endpoint& target, bool compression, std::optional<TcpProxyConfig> proxy = std::nullopt) {
    // Only creates the connection; the caller starts it with Connect. That leaves room to choose a
    // connect timeout or to expect a failure.
    Peer peer;
    const RemoteTcpEndpoint remote{"127.0.0.1:" + std::to_string(target.port()), target};
    peer.connection = CreateOutgoingConnection<WebSocketConnection>(
        &io_.Context(), remote, std::move(proxy), factory_, Tls().CreateClientCtx("wss.test"), Config(compression));
    // Events are attached before the connection can be started, so not even the first one is
    // missed.
    peer.events->Attach(*peer.connection);
    // The copy refers to the same connection and the same events as the returned Peer. It lets
    // TearDown disconnect the client even when a failed assertion ends the test early.
    clients_.push_back(peer);
    return peer;
  }

  // A client connected to `server` (directly, or through `proxy`), and the
  // connection the server accepted from it.
  std::pair<Peer, Peer> Connected(WssServer& server, bool compression,
                                  std::optional<TcpProxyConfig> proxy = std::nullopt) {
    Peer client = Client(server.Endpoint(), compression, std::move(proxy));
    client.connection->Connect(std::nullopt);
    // EXPECT is used because ASSERT needs a function returning void. A failure therefore does not
    // stop the caller, which is why tests check HasFailure() right after this helper.
    EXPECT_TRUE(client.events->WaitConnected());
    // Accepted connections are numbered from 0, so the client made here has to be the first one
    // that this server sees.
    Peer accepted = server.At(0);
    EXPECT_TRUE(accepted.events->WaitConnected());
    return {client, accepted};
  }

  // Clients that a test has already disconnected are disconnected a second time here, so
  // Disconnect has to tolerate being repeated.
  void TearDown() override {
    for (Peer& peer : clients_) {
      peer.connection->Disconnect();
    }
  }

  // Sends a frame from `from` and expects it at `to` with every part intact;
  // its body goes out in `pieces` pieces, as a large body left in its
  // message does.
  void ExpectDelivered(Peer& from, Peer& to, const std::string& body, size_t index, size_t pieces = 1) {
    // One message at a time, as a host hands them over.
    const int sent = from.events->SentCount();
    std::unique_ptr<TcpMessage> frame = MakeFrame(kRequestType, "client/actor", "ServiceActor", body);
    if (pieces > 1) {
      // The pieces lie in a message the frame keeps; the frame's own buffer
      // holds other bytes, which must not go out.
      auto source = std::make_unique<RequestMessage>();
      // The session token serves merely as a string inside a heap-allocated message, giving the
      // pieces a stable place to point into.
      source->Envelope().set_session_token(body);
      const std::string& kept = source->Envelope().session_token();
      // Integer division rounds down, so the last piece takes whatever is left. Ten bytes in three
      // pieces become 3, 3 and 4.
      const size_t step = body.size() / pieces;
      for (size_t i = 0; i < pieces; ++i) {
        const size_t size = i + 1 == pieces ? body.size() - i * step : step;
        frame->bodyPieces.emplace_back(kept.data() + i * step, size);
      }
      // If the frame's own buffer were sent instead of the pieces, the receiver would get '#'
      // characters and the body comparison below would fail.
      std::memset(frame->body->Data(), '#', body.size());
      // Moving the unique_ptr does not move the message it owns, so the addresses stored in
      // bodyPieces stay valid for as long as the frame lives.
      frame->bodySource = std::move(source);
    }
    from.connection->SendMessage(std::move(frame));
    // The count was read before the send, so this works at any point of a conversation. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(from.events->WaitSent(sent + 1));
    // Unlike the sent count, index is absolute: it numbers the messages that `to` has received
    // since it was attached, from 0. Index 1 thus waits until two have arrived.
    ASSERT_TRUE(to.events->WaitReceived(index + 1));
    std::unique_ptr<TcpMessage> got = to.events->TakeReceived(index);
    auto* message = dynamic_cast<WebSocketMessage*>(got.get());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->messageType, kRequestType);
    EXPECT_EQ(message->senderName, "client/actor");
    EXPECT_EQ(message->destinationName, "ServiceActor");
    EXPECT_EQ(BodyOf(*message), body);
    // Once a message is delivered, its raw bytes must be gone from the read buffer; only the
    // decoded parts remain.
    EXPECT_EQ(message->readBuffer.size(), 0u);
  }

  // Declaration order is also lifetime order. The log capture is ready before the IO thread starts
  // and outlives it, and clients_ is destroyed first, while the context its connections were
  // created on still exists.
  ConnectionLog log_;
  IoThread io_;
  WebSocketMessageFactory factory_;
  std::vector<Peer> clients_;
};

// -- Both sides ------------------------------------------------------------------

class WebSocketRoundTripTest : public WebSocketConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketRoundTripTest, FramesTravelBothWaysAsOneMessageEach) {
  const bool compression = GetParam();
  WssServer server(io_, Config(compression));
  auto [client, accepted] = Connected(server, compression);
  // Connected reports its failures without stopping, so the test has to stop here itself.
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(client.connection->IsConnected());
  EXPECT_EQ(client.connection->GetDirection(), TcpConnectionDirection::Outgoing);
  EXPECT_EQ(accepted.connection->GetDirection(), TcpConnectionDirection::Incoming);

  std::string big(300000, 'a');
  // Every seventh byte gets a letter that depends on its position, for example 'h' at 7 and 'f' at
  // 28 (28 % 23 = 5). A lost or swapped stretch then shows up in the comparison, which it might
  // not in a uniform body.
  for (size_t i = 0; i < big.size(); i += 7) {
    big[i] = static_cast<char>('a' + i % 23);
  }
  ExpectDelivered(client, accepted, "first", 0);
  ExpectDelivered(client, accepted, big, 1);
  // The index counts per receiver, so the first message the client gets is 0 although it is the
  // third one in this test.
  ExpectDelivered(accepted, client, "answer", 0);
  ASSERT_TRUE(client.events->WaitSent(2));
  ASSERT_TRUE(accepted.events->WaitSent(1));

  const TcpConnectionInfo info = client.connection->GetConnectionInfo();
  // The counters belong to one end: two messages went out from the client and one came in.
  EXPECT_EQ(info.messagesSent, 2u);
  EXPECT_EQ(info.messagesReceived, 1u);
  EXPECT_EQ(info.state, TcpConnectionState::Connected);
  EXPECT_EQ(info.remote.endpoint, server.Endpoint());
  EXPECT_EQ(info.localEndpoint.address(), kLoopback);
}

TEST_P(WebSocketRoundTripTest, ABodyInPiecesTravelsAsOneMessage) {
  const bool compression = GetParam();
  WssServer server(io_, Config(compression));
  auto [client, accepted] = Connected(server, compression);
  ASSERT_FALSE(HasFailure());
  // 1048579 bytes do not divide by 3, so the pieces are 349526, 349526 and 349527 bytes long and
  // the remainder is covered as well.
  std::string big((1 << 20) + 3, 'p');
  for (size_t i = 0; i < big.size(); i += 11) {
    big[i] = static_cast<char>('a' + i % 19);
  }
  ExpectDelivered(client, accepted, big, 0, 3);
  // An ordinary frame afterwards shows that the split one left the stream in step and that none of
  // its pieces leaked into the next message.
  ExpectDelivered(client, accepted, "after", 1);
}

// Bool() runs each test with false and then true; the lambda turns these into the suffixes Plain
// and Deflate.
INSTANTIATE_TEST_SUITE_P(Compression, WebSocketRoundTripTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deflate" : "Plain"; });

TEST_F(WebSocketConnectionTest, DeflateIsNegotiatedAndShrinksTheWire) {
  // The same compressible frame through a counting relay, with and without
  // compression.
  auto wireBytes = [&](bool compression) -> uint64_t {
    // Server and relay are created anew in each run, so the two measurements share no connection
    // and no byte count.
    WssServer server(io_, Config(compression));
    Relay relay(server.Endpoint());
    // Connected() would go straight to the server, so its steps are repeated here with the relay's
    // endpoint as the target.
    Peer client = Client(relay.Endpoint(), compression);
    client.connection->Connect(std::nullopt);
    EXPECT_TRUE(client.events->WaitConnected());
    Peer accepted = server.At(0);
    EXPECT_TRUE(accepted.events->WaitConnected());
    // Taken once both ends are connected, so that the bytes of the TLS handshake and the upgrade
    // are left out of the difference.
    const uint64_t before = relay.Upstream();
    ExpectDelivered(client, accepted, std::string(1 << 20, 'z'), 0);
    const uint64_t bytes = relay.Upstream() - before;
    // The connection ends before relay and server go out of scope at the end of the lambda.
    client.connection->Disconnect();
    return bytes;
  };
  const uint64_t plain = wireBytes(false);
  const uint64_t deflated = wireBytes(true);
  // Without compression the 1048576 body bytes all cross the wire, and the frame header, WebSocket
  // framing and TLS records come on top.
  EXPECT_GT(plain, 1u << 20);
  // Deflate shrinks a run of one repeated byte by a factor of up to about 1000, here to roughly 1
  // KiB. The bound leaves much room for framing while still ruling out an uncompressed transfer.
  EXPECT_LT(deflated, 64u * 1024);
}

TEST_F(WebSocketConnectionTest, DisconnectSendsCloseCodeAndKeepsTheStatistics) {
  WssServer server(io_, Config(false));
  auto [client, accepted] = Connected(server, false);
  ASSERT_FALSE(HasFailure());
  ExpectDelivered(client, accepted, "one", 0);
  ASSERT_TRUE(client.events->WaitSent(1));

  client.connection->Disconnect();
  EXPECT_TRUE(client.events->WaitDisconnected());
  // The peer reads the close frame and ends its side.
  EXPECT_TRUE(accepted.events->WaitDisconnected());
  // The capture is shared by both ends, so this line is not tied to one of them.
  EXPECT_TRUE(log_.WaitFor("WebSocketConnection already closed."));

  const TcpConnectionInfo info = client.connection->GetConnectionInfo();
  // Any state other than Connected will do, but direction, endpoints and counters have to survive
  // the close.
  EXPECT_NE(info.state, TcpConnectionState::Connected);
  EXPECT_EQ(info.direction, TcpConnectionDirection::Outgoing);
  EXPECT_EQ(info.remote.endpoint, server.Endpoint());
  EXPECT_EQ(info.messagesSent, 1u);
  // A closed socket can no longer be asked for its local address, so a port other than 0 means the
  // connection kept the value from before.
  EXPECT_NE(info.localEndpoint.port(), 0);

  // A message for a closed connection comes straight back.
  client.connection->SendMessage(MakeFrame(kRequestType, "a", "b", "late"));
  // The send does not fail loudly: the caller learns of it through the hand-back event, which
  // returns the message.
  EXPECT_TRUE(client.events->WaitHandedBack(1));
}

// -- Client side against a server of the test's own --------------------------

TEST_F(WebSocketConnectionTest, ClientHandshakeRequestHasTheAgreedHeaders) {
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "with compression" : "without compression");
    // This server reads the upgrade request itself, so the headers can be inspected exactly as the
    // client sent them.
    RawServer server(compression);
    Peer client = Client(tcp::endpoint(kLoopback, server.Port()), compression);
    client.connection->Connect(std::nullopt);
    const auto request = server.Request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target(), "/");
    // Presence is checked separately because operator[] yields an empty string for a missing field
    // too. Together the two checks say that the Host header is there and empty.
    ASSERT_NE(request->find(http::field::host), request->end());
    EXPECT_EQ((*request)[http::field::host], "");
    EXPECT_EQ((*request)[http::field::user_agent], "Orvik daemon");
    const std::string extensions((*request)[http::field::sec_websocket_extensions]);
    // Compares two booleans: the extension must be offered when compression is on and must be
    // absent when it is off.
    EXPECT_EQ(extensions.find("permessage-deflate") != std::string::npos, compression) << extensions;
    ASSERT_TRUE(client.events->WaitConnected());
    EXPECT_TRUE(log_.WaitFor("WebSocket client handshake succeeded for 127.0.0.1:"));

    // Messages are binary, one frame each.
    client.connection->SendMessage(MakeFrame(kResponseType, "x", "y", "payload"));
    const auto received = server.Receive();
    ASSERT_TRUE(received);
    // Compares the entire WebSocket message, header and names included, so nothing may be added
    // before or after the frame.
    EXPECT_EQ(*received, FrameBytes(kResponseType, "x", "y", "payload"));
    // A batch still goes out as one WebSocket message per frame, in order,
    // each reported once written; it is handed over once the first message
    // was reported.
    ASSERT_TRUE(client.events->WaitSent(1));
    std::vector<std::unique_ptr<TcpMessage>> batch;
    for (const char* body : {"one", "two", "three"}) {
      batch.push_back(MakeFrame(kResponseType, "x", "y", body));
    }
    client.connection->SendMessages(std::move(batch));
    for (const char* body : {"one", "two", "three"}) {
      SCOPED_TRACE(body);
      const auto next = server.Receive();
      ASSERT_TRUE(next);
      EXPECT_EQ(*next, FrameBytes(kResponseType, "x", "y", body));
    }
    // One single message and three from the batch make four reports; a batch reported as one would
    // stop at two.
    EXPECT_TRUE(client.events->WaitSent(4));
    client.connection->Disconnect();
  }
}

TEST_F(WebSocketConnectionTest, SilentServerIsBoundByTheConnectTimeout) {
  // Accepts TCP and never says a word: neither TLS nor WebSocket completes.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes TCP connections for a listening
  // socket by itself, so no accept call and no running io_context are needed for the client to get
  // past the TCP stage.
  tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
  Peer client = Client(acceptor.local_endpoint(), false);
  // The timeout has to cover more than the TCP connect, which succeeds at once here; it is the TLS
  // handshake that gets no answer.
  client.connection->Connect(std::chrono::milliseconds(200));
  EXPECT_TRUE(client.events->WaitDisconnected());
  EXPECT_EQ(client.events->ConnectedCount(), 0);
}

// -- Server side against clients of the test's own ------------------------------

TEST_F(WebSocketConnectionTest, ServerResponseNamesTheServerAndAcceptsDeflate) {
  WssServer server(io_, Config(true));
  RawClient client;
  // The RawClient calls return an error code, which converts to true on failure, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(client.Connect(server.Port()));
  websocket::response_type response;
  // The second argument makes the client offer permessage-deflate.
  ASSERT_FALSE(client.Handshake(response, true));
  EXPECT_EQ(response.result(), http::status::switching_protocols);
  EXPECT_EQ(response[http::field::server], "Orvik WSS Server");
  EXPECT_NE(std::string(response[http::field::sec_websocket_extensions]).find("permessage-deflate"),
            std::string::npos);
  Peer accepted = server.At(0);
  ASSERT_TRUE(accepted.events->WaitConnected());
  EXPECT_TRUE(log_.WaitFor("WebSocket connection accepted"));

  // The frame comes from a client that does not use WebSocketConnection, so the server is checked
  // against the frame format and not just against its own counterpart.
  ASSERT_FALSE(client.Send(FrameBytes(kRequestType, "raw", "ServiceActor", "hi")));
  ASSERT_TRUE(accepted.events->WaitReceived(1));
  EXPECT_EQ(BodyOf(*accepted.events->TakeReceived(0)), "hi");
}

TEST_F(WebSocketConnectionTest, ServerWithoutCompressionDeclinesTheOffer) {
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  websocket::response_type response;
  ASSERT_FALSE(client.Handshake(response, true));
  // In a WebSocket upgrade, leaving the extensions header out of the response is how a server
  // declines an offer.
  EXPECT_EQ(response.find(http::field::sec_websocket_extensions), response.end());
}

TEST_F(WebSocketConnectionTest, ExpectContinueGetsAnInterimResponseFirst) {
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  // Written by hand because the normal handshake sends no Expect header. The capital C also covers
  // that the value is matched without regard to case.
  ASSERT_FALSE(
      client.WriteRaw("GET / HTTP/1.1\r\nHost: wss.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Expect: 100-Continue\r\n\r\n"));
  http::response<http::string_body> interim;
  ASSERT_FALSE(client.ReadResponse(interim));
  EXPECT_EQ(interim.result(), http::status::continue_);
  EXPECT_EQ(interim[http::field::server], "Orvik WSS Server");
  // Both responses arrive on the same stream in this order: first 100, then the 101 that completes
  // the upgrade.
  http::response<http::string_body> finalResponse;
  ASSERT_FALSE(client.ReadResponse(finalResponse));
  EXPECT_EQ(finalResponse.result(), http::status::switching_protocols);
  EXPECT_EQ(finalResponse[http::field::server], "Orvik WSS Server");
  EXPECT_TRUE(server.At(0).events->WaitConnected());
}

// One request that must not lead to a WebSocket connection. The request is sent byte for byte
// after TLS is up, and logged is a part of the log line that names the stage at which it was
// refused.
struct RefusedUpgrade {
  const char* name;
  std::string request;
  const char* logged;
  bool answered;  // an HTTP error response comes back
};
// GoogleTest finds this function through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const RefusedUpgrade& c, std::ostream* os) { *os << c.name; }

class WebSocketRefusedUpgradeTest : public WebSocketConnectionTest,
                                    public ::testing::WithParamInterface<RefusedUpgrade> {};

TEST_P(WebSocketRefusedUpgradeTest, ClosesOnlyThatConnection) {
  const RefusedUpgrade& c = GetParam();
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  ASSERT_FALSE(client.WriteRaw(c.request));
  std::string answer;
  // The connection ends promptly, with no WebSocket close frame after the
  // refusal.
  EXPECT_NE(client.ReadToEnd(answer), asio::error::timed_out);
  Peer refused = server.At(0);
  // A refused connection still reports its end, although it never reported being connected.
  EXPECT_TRUE(refused.events->WaitDisconnected());
  EXPECT_EQ(refused.events->ConnectedCount(), 0);
  const auto line = log_.WaitFor(c.logged);
  EXPECT_TRUE(line) << c.logged;
  // A request that reached the WebSocket accept is answered with a 400. For the others the
  // connection just ends, without a single byte of HTTP.
  if (c.answered) {
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Server: Orvik WSS Server"), std::string::npos) << answer;
  } else {
    EXPECT_EQ(answer, "");
  }

  // The server still serves the next client.
  RawClient next;
  ASSERT_FALSE(next.Connect(server.Port()));
  websocket::response_type response;
  EXPECT_FALSE(next.Handshake(response, false));
  // The refused connection keeps number 0, so the next client is number 1.
  EXPECT_TRUE(server.At(1).events->WaitConnected());
}

// HugeHeaders and WithBody are not upgrade requests either, but their expected log line shows that
// reading the request fails before that question is asked. PlainGet is read completely and is then
// turned down for lacking the upgrade.
INSTANTIATE_TEST_SUITE_P(
    Requests, WebSocketRefusedUpgradeTest,
    ::testing::Values(RefusedUpgrade{"PlainGet", "GET /status HTTP/1.1\r\nHost: wss.test\r\n\r\n",
                                     "Http request was not an upgrade request. Disconnecting...", false},
                      RefusedUpgrade{"NoKey",
                                     "GET / HTTP/1.1\r\nHost: wss.test\r\nUpgrade: websocket\r\n"
                                     "Connection: upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                     "WebSocket connection accept failed: ", true},
                      RefusedUpgrade{
                          "HugeHeaders",
                          "GET / HTTP/1.1\r\nHost: wss.test\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
                          "Http read failed: ", false},
                      RefusedUpgrade{"WithBody", "GET / HTTP/1.1\r\nHost: wss.test\r\nContent-Length: 4\r\n\r\nbody",
                                     "Http read failed: ", false},
                      RefusedUpgrade{"NotHttp", "\x16\x03\x01 garbage\r\n\r\n", "Http read failed: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that completes TLS but never its upgrade request, or upgrades
// and never sends a message: the server closes it once its bound passes.
TEST_F(WebSocketConnectionTest, ClientsThatStallAreClosed) {
  for (const bool upgrades : {false, true}) {
    SCOPED_TRACE(upgrades ? "upgraded, no message" : "half an upgrade request");
    auto config = Config(false);
    // The bounds run from the accept, so they must leave the client's own
    // TLS handshake and upgrade time to finish even on a loaded machine
    // under a sanitizer; what the test waits for is the close after them.
    config->handshakeTimeoutMs = 250 * test_support::kSanitizerSlowdown;
    // Both bounds are set in each pass, but a different one ends it: the handshake bound for half
    // a request, the first-frame bound for an upgraded client that stays silent.
    config->firstFrameTimeoutMs = 500 * test_support::kSanitizerSlowdown;
    WssServer server(io_, config);
    RawClient client;
    ASSERT_FALSE(client.Connect(server.Port()));
    if (upgrades) {
      websocket::response_type response;
      ASSERT_FALSE(client.Handshake(response, false));
    } else {
      // The blank line that ends the headers is left out, so the server has to keep waiting for
      // the rest of the request.
      ASSERT_FALSE(client.WriteRaw("GET / HTTP/1.1\r\nHost: wss.test\r\n"));
    }
    EXPECT_TRUE(server.At(0).events->WaitDisconnected());
  }
}

TEST_F(WebSocketConnectionTest, MissingKeyIsLoggedWithTheLibrarysReason) {
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  ASSERT_FALSE(
      client.WriteRaw("GET / HTTP/1.1\r\nHost: wss.test\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n"));
  const auto line = log_.WaitFor("WebSocket connection accept failed: ");
  ASSERT_TRUE(line);
  // The reason must stand in the same line as the prefix, so that a log reader sees which header
  // was missing.
  EXPECT_NE(line->find("Sec-WebSocket-Key"), std::string::npos) << *line;
}

struct BadMessage {
  const char* name;
  // A function rather than a string, so that the body of more than 16 MiB is built when its test
  // runs and not while the cases are registered at program start.
  std::function<std::string()> bytes;
  const char* logged;  // nullptr: a refused header, logged by the frame checks
};
void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.name; }

class WebSocketBadMessageTest : public WebSocketConnectionTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(WebSocketBadMessageTest, ClosesOnlyItsConnection) {
  const BadMessage& c = GetParam();
  WssServer server(io_, Config(true));
  // A well-behaved client that must stay connected throughout.
  Peer good = Client(server.Endpoint(), true);
  good.connection->Connect(std::nullopt);
  ASSERT_TRUE(good.events->WaitConnected());
  // The good client connects first and so has number 0; the bad one below becomes number 1.
  // Swapping the two would swap the checks.
  Peer goodAccepted = server.At(0);
  ASSERT_TRUE(goodAccepted.events->WaitConnected());

  RawClient bad;
  ASSERT_FALSE(bad.Connect(server.Port()));
  websocket::response_type response;
  ASSERT_FALSE(bad.Handshake(response, true));
  Peer badAccepted = server.At(1);
  ASSERT_TRUE(badAccepted.events->WaitConnected());
  // The result is ignored on purpose: the server may close while a large message is still being
  // written, and the write may then fail.
  bad.Send(c.bytes());
  // The raw client sees its connection closed (and answers the close).
  std::string ignored;
  EXPECT_EQ(bad.Receive(ignored), websocket::error::closed);

  EXPECT_TRUE(badAccepted.events->WaitDisconnected());
  // A refused message must not reach the receiver, not even in part.
  EXPECT_EQ(badAccepted.events->ReceivedCount(), 0u);
  if (c.logged != nullptr) {
    EXPECT_TRUE(log_.WaitFor(c.logged)) << c.logged;
  }

  ExpectDelivered(good, goodAccepted, "still served", 0);
  EXPECT_EQ(goodAccepted.events->DisconnectedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, WebSocketBadMessageTest,
    ::testing::Values(BadMessage{"SevenBytes", [] { return std::string(7, '\x01'); }, nullptr},
                      BadMessage{"UnknownType", [] { return FrameBytes(4321, "a", "b", "body"); }, nullptr},
                      BadMessage{"TwoFramesInOne",
                                 [] {
                                   // The first frame alone decodes well, so it is the comparison
                                   // of its length with the bytes received that refuses this
                                   // message.
                                   const std::string frame = FrameBytes(kRequestType, "a", "b", "body");
                                   return frame + frame;
                                 },
                                 "failed on receive: (0) expected = "},
                      BadMessage{"ShorterThanItsFrame",
                                 [] {
                                   // The header announces an 11-byte body, but after the cut only
                                   // 8 of those bytes arrive.
                                   const std::string frame = FrameBytes(kRequestType, "a", "b", "body of ten");
                                   return frame.substr(0, frame.size() - 3);
                                 },
                                 "failed on receive: (0) expected = "},
                      // Refused by the read limit; the peer is still sending when the
                      // connection closes, so the reported error may be the close's own.
                      BadMessage{"OverTheReadLimit", [] { return std::string(16 * 1024 * 1024 + 1, 'x'); },
                                 "failed on receive: ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketConnectionTest, PeerCloseIsAnsweredAndLoggedAsAlreadyClosed) {
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  websocket::response_type response;
  ASSERT_FALSE(client.Handshake(response, false));
  Peer accepted = server.At(0);
  ASSERT_TRUE(accepted.events->WaitConnected());
  EXPECT_FALSE(client.Close());
  EXPECT_TRUE(accepted.events->WaitDisconnected());
  EXPECT_TRUE(log_.WaitFor("WebSocketConnection already closed."));
}

TEST_F(WebSocketConnectionTest, ServerClosesWithCodeNormal) {
  WssServer server(io_, Config(false));
  RawClient client;
  ASSERT_FALSE(client.Connect(server.Port()));
  websocket::response_type response;
  ASSERT_FALSE(client.Handshake(response, false));
  Peer accepted = server.At(0);
  ASSERT_TRUE(accepted.events->WaitConnected());
  accepted.connection->Disconnect();
  std::string message;
  EXPECT_EQ(client.Receive(message), websocket::error::closed);
  // The code travels in the close frame, so seeing it proves that a proper WebSocket close was
  // sent and not just the end of the TCP stream.
  EXPECT_EQ(client.Reason().code, websocket::close_code::normal);
}

TEST_F(WebSocketConnectionTest, ClosingBeforeTlsCompletesSendsNoCloseFrame) {
  WssServer server(io_, Config(false));
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect(server.Endpoint());
  // The server lists a connection as soon as TCP is accepted, which makes it reachable here
  // although the raw socket never starts TLS.
  Peer accepted = server.At(0);
  accepted.connection->Disconnect();
  EXPECT_TRUE(accepted.events->WaitDisconnected());
  // Nothing but the end of the stream arrives.
  std::string bytes;
  boost::system::error_code error;
  char chunk[256];
  // Collects data until a read returns nothing together with an error. Bytes that came in before
  // the end are kept, so a stray close frame would show up in the check below.
  for (size_t n; (n = raw.read_some(asio::buffer(chunk), error)) > 0 || !error;) {
    bytes.append(chunk, n);
  }
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << error.message();
}

// -- Through an HTTP CONNECT proxy ----------------------------------------------

TEST_F(WebSocketConnectionTest, TravelsThroughATinyproxyTunnel) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  WssServer server(io_, Config(true));
  auto [client, accepted] = Connected(server, true, TcpProxyConfig(proxy.Uri(), ""));
  ASSERT_FALSE(HasFailure());
  // Traffic in both directions shows that the tunnel, once opened by CONNECT, passes TLS and
  // WebSocket bytes through unchanged.
  ExpectDelivered(client, accepted, std::string(100000, 'q'), 0);
  ExpectDelivered(accepted, client, "back through the tunnel", 0);
}

TEST_F(WebSocketConnectionTest, RefusingProxyEndsTheAttempt) {
  // CONNECT is allowed to port 443 only: the proxy answers 403.
  TinyProxy proxy({"ConnectPort 443"});
  ASSERT_TRUE(proxy.Ready());
  WssServer server(io_, Config(false));
  // Connected() would count the missing connection as a failure, so the client is created and
  // started separately.
  Peer client = Client(server.Endpoint(), false, TcpProxyConfig(proxy.Uri(), ""));
  client.connection->Connect(std::nullopt);
  EXPECT_TRUE(client.events->WaitDisconnected());
  EXPECT_EQ(client.events->ConnectedCount(), 0);
}

}  // namespace
