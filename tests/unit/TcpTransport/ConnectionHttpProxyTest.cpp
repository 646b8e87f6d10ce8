#include "Actors/TcpTransport/ConnectionHttpProxy.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TcpTestSupport.h"
#include "TinyProxy.h"

namespace {

using namespace tcp_test;
using Tunnel = ConnectionHttpProxy<TcpConnection>;

// A stand-in proxy for one connection: reads the request head, records it
// and answers with `answer` (nothing when empty; `close` then closes at once).
class FakeProxy {
 public:
  explicit FakeProxy(std::string answer, bool closeAfter = false)
      : thread_([this, answer = std::move(answer), closeAfter] {
          tcp::socket socket = listener_.Accept();
          boost::asio::streambuf head;
          boost::system::error_code error;
          boost::asio::read_until(socket, head, "\r\n\r\n", error);
          request_.set_value(
              std::string(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data())));
          if (!answer.empty()) {
            boost::asio::write(socket, boost::asio::buffer(answer), error);
          }
          if (closeAfter) {
            socket.close();
            return;
          }
          // Holds the connection until the client goes.
          ReadUntilClosed(socket);
        }) {}
  ~FakeProxy() { thread_.join(); }

  std::string Uri() const { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }
  std::string Request() { return requestFuture_.get(); }

 private:
  RawListener listener_;
  std::promise<std::string> request_;
  std::shared_future<std::string> requestFuture_ = request_.get_future().share();
  std::thread thread_;
};

class ConnectionHttpProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<TcpConnectionBase> Through(const std::string& proxyUri, uint16_t targetPort,
                                             std::shared_ptr<TLSContext> tls = nullptr) {
    auto connection = CreateOutgoingConnection<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"127.0.0.1:" + std::to_string(targetPort), Loopback(targetPort)},
        TcpProxyConfig(proxyUri, ""), factory_, std::move(tls), config_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events_));
    return connection;
  }

  IoThread io_;
  TcpActorMessageFactory factory_;
  std::shared_ptr<TcpTransportConfig> config_ = std::make_shared<TcpTransportConfig>();
  std::shared_ptr<ConnectionEvents> events_ = std::make_shared<ConnectionEvents>();
};

TEST(ConnectRequest, IsTheExactHead) {
  struct Case {
    const char* target;
    const char* proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"10.0.0.9:7000", "http://10.0.0.1:3128",
       "CONNECT 10.0.0.9:7000 HTTP/1.1\r\nHost: 10.0.0.9:7000\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"[fe80::1]:7000", "http://10.0.0.1:3128",
       "CONNECT [fe80::1]:7000 HTTP/1.1\r\nHost: [fe80::1]:7000\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"hub.example:443", "http://user@10.0.0.1:3128",
       "CONNECT hub.example:443 HTTP/1.1\r\nHost: hub.example:443\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"a:1", "http://user:pass:word@10.0.0.1:3128",
       "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n\r\n"},
      {"a:1", "http://:secret@10.0.0.1:3128",
       "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nProxy-Connection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(Tunnel::BuildConnectRequest(c.target, TcpProxyConfig(c.proxy, "")), c.expected);
  }
}

TEST_F(ConnectionHttpProxyTest, FactoryChoosesByTheOptionalAlone) {
  auto direct = CreateOutgoingConnection<TcpConnection>(&io_.Context(), RemoteTcpEndpoint{"t", Loopback(1)},
                                                        std::nullopt, factory_, nullptr, config_);
  EXPECT_EQ(dynamic_cast<Tunnel*>(direct.get()), nullptr);
  EXPECT_NE(dynamic_cast<TcpConnection*>(direct.get()), nullptr);
  auto tunnel = CreateOutgoingConnection<TcpConnection>(&io_.Context(), RemoteTcpEndpoint{"t", Loopback(1)},
                                                        TcpProxyConfig("", ""), factory_, nullptr, config_);
  EXPECT_NE(dynamic_cast<Tunnel*>(tunnel.get()), nullptr) << "even for DIRECT";
}

TEST_F(ConnectionHttpProxyTest, CarriesFramesThroughTinyproxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  RawListener target;
  auto connection = Through(proxy.Uri(), target.Port());
  connection->Connect(std::nullopt);
  tcp::socket peer = target.Accept();
  ASSERT_TRUE(events_->WaitConnected());
  connection->StartReading();
  connection->SendMessage(Written(MakeFrame("through the tunnel")));
  EXPECT_EQ(ReadBodyFrom(peer), "through the tunnel");
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("and back"))));
  ASSERT_TRUE(events_->WaitReceived(1));
  EXPECT_EQ(BodyText(*events_->TakeReceived(0)), "and back");
  connection->Disconnect();
  EXPECT_EQ(ReadUntilClosed(peer), "");
}

TEST_F(ConnectionHttpProxyTest, RunsTlsOverTheTunnel) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  tcp::acceptor acceptor(io_.Context(), Loopback(0));
  auto tls = TestTlsFactory();
  auto connection = Through(proxy.Uri(), acceptor.local_endpoint().port(), tls->CreateClientCtx("peer"));
  connection->Connect(std::nullopt);
  auto socket = std::make_unique<tcp::socket>(io_.Context());
  acceptor.accept(*socket);
  auto serverEvents = std::make_shared<ConnectionEvents>();
  auto server = std::make_shared<TcpConnection>(std::move(socket), factory_);
  server->SetCallbacks(ConnectionEvents::CallbacksOf(serverEvents));
  server->Start(config_, tls->CreateServerCtx(nullptr));
  ASSERT_TRUE(events_->WaitConnected());
  ASSERT_TRUE(serverEvents->WaitConnected());
  server->StartReading();
  connection->SendMessage(Written(MakeFrame(std::string(70000, 't'))));
  ASSERT_TRUE(serverEvents->WaitReceived(1));
  EXPECT_EQ(BodyText(*serverEvents->TakeReceived(0)), std::string(70000, 't'));
  connection->Disconnect();
  EXPECT_TRUE(serverEvents->WaitDisconnected());
}

TEST_F(ConnectionHttpProxyTest, ProxyThatRefusesTheTarget) {
  LogCapture log("Tcp.Connection");
  TinyProxy proxy({"ConnectPort 443"});
  ASSERT_TRUE(proxy.Ready());
  RawListener target;
  auto connection = Through(proxy.Uri(), target.Port());
  connection->Connect(std::nullopt);
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->ConnectedCount(), 0);
  const auto lines = log.Matching("Got HTTP error from proxy: 403 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                               " -> 127.0.0.1:" + std::to_string(target.Port()) + "] ",
                           0),
            0u);
}

TEST_F(ConnectionHttpProxyTest, RefusalsAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;
    const char* line;
  };
  const Case cases[] = {
      {"credentials refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "Got HTTP error from proxy: 407 Proxy Authentication Required"},
      {"other 2xx", "HTTP/1.1 204 No Content\r\n\r\n", false, "Got HTTP error from proxy: 204 No Content"},
      {"status not a number", "HTTP/1.1 2x0 Fine\r\n\r\n", false, "Error parsing proxy HTTP response "},
      {"closed before the blank line", "HTTP/1.1 200 OK\r\n", true, "Error reading proxy response: "},
      // Stays open: only the cap ends the read before the connect time-out.
      {"head that never ends", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'a') + "\r\n", false,
       "Error reading proxy response: its head exceeds 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("Tcp.Connection");
    auto events = std::make_shared<ConnectionEvents>();
    FakeProxy proxy(c.answer, c.closeAfter);
    RawListener target;
    auto connection = CreateOutgoingConnection<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"target:1", Loopback(target.Port())}, TcpProxyConfig(proxy.Uri(), ""),
        factory_, nullptr, config_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events));
    connection->Connect(std::nullopt);
    EXPECT_EQ(proxy.Request().rfind("CONNECT target:1 HTTP/1.1\r\n", 0), 0u);
    ASSERT_TRUE(events->WaitDisconnected());
    EXPECT_EQ(events->ConnectedCount(), 0);
    EXPECT_EQ(log.Count(c.line), 1);
  }
}

TEST_F(ConnectionHttpProxyTest, SilentProxyEndsWithTheConnectTimeout) {
  LogCapture log("Tcp.Connection");
  FakeProxy proxy("");
  RawListener target;
  auto connection = Through(proxy.Uri(), target.Port());
  connection->Connect(std::chrono::milliseconds(200));
  proxy.Request();
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->DisconnectedCount(), 1);
  EXPECT_TRUE(log.WaitFor("OnProxyResponse: operation aborted, possibly due to timeout"));
}

TEST_F(ConnectionHttpProxyTest, UnreachableProxyDisconnects) {
  LogCapture log("Tcp.Connection");
  const ClosedPort closed;
  auto connection = Through("http://127.0.0.1:" + std::to_string(closed.Port()), 1);
  connection->Connect(std::nullopt);
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(log.Count("Proxy disconnected "), 1);
  EXPECT_EQ(events_->DisconnectedCount(), 1);
}

TEST_F(ConnectionHttpProxyTest, DisconnectDuringTheExchangeClosesBothConnections) {
  LogCapture log("Tcp.Connection");
  FakeProxy proxy("");
  auto connection = Through(proxy.Uri(), 1);
  connection->Connect(std::nullopt);
  proxy.Request();
  connection->Disconnect();
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(log.Count("Disconnected proxy connection"), 1);
  EXPECT_EQ(events_->DisconnectedCount(), 1);
}

}  // namespace
