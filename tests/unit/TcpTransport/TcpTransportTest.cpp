#include "Actors/TcpTransport/TcpActorTransport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <Poco/URI.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "Actors/TcpTransport/RecycleHostAddressMessage.h"
#include "Actors/TcpTransport/TcpActorRef.h"
#include "Actors/TcpTransport/TcpHost.h"
#include "Actors/TcpTransport/TcpTransportRest.h"
#include "InheritedDescriptors.h"
#include "Platform/Platform.h"
#include "TestCertificates.h"
#include "TinyProxy.h"
#include "TransportPeer.h"
#include "TestDeadline.h"

namespace {

using namespace tcp_test;

std::string OriginalMessage(const std::exception& e) {
  const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
  return wrapper != nullptr ? wrapper->GetOriginalMessage() : e.what();
}

std::vector<std::string> HostNames(TcpTransport& transport) {
  std::vector<std::string> names;
  const auto infos = transport.GetHostsInfo();
  for (const TcpHostInfo& info : *infos) {
    names.push_back(info.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TcpTransport, CallsBothWaysOverTls) {
  TransportPeer a("A", {.tls = true});
  TransportPeer b("B", {.tls = true});
  // Calls from many threads at once, each side to the other.
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (uint64_t i = 0; i < 25; ++i) {
        a.Call(b.Address("Echo"), t * 100 + i, std::string(i * 37, 'a'));
        b.Call(a.Address("Echo"), t * 100 + i, std::string(i * 11, 'b'));
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  ASSERT_TRUE(a.answers.WaitCount(100));
  ASSERT_TRUE(b.answers.WaitCount(100));
  EXPECT_EQ(a.answers.PayloadSize(324), 24u * 37);
  EXPECT_EQ(b.answers.PayloadSize(324), 24u * 11);
  // A reached B through its own connection, and B answered over it; B's
  // calls went out on a connection of B's own.
  const auto names = HostNames(a.Transport());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "127.0.0.1:" + std::to_string(b.Port())) != names.end());
}

// A peer whose certificate is refused: every call waiting for it fails at
// once with the refusal, compressed or not, and so does the next one.
TEST(TcpTransport, RefusesAPeerWhoseCertificateItDoesNotTrust) {
  for (const bool compress : {false, true}) {
    TransportPeer server("Server", {.tls = true, .compress = compress});
    TransportPeer client("Client", {.tls = true, .trustOtherCa = true, .compress = compress});
    LogCapture log("Tcp.Connection");
    client.Call(server.Address("Echo"), 1);
    client.Call(server.Address("Echo"), 2, std::string(1 << 20, 'p'));
    ASSERT_TRUE(client.answers.WaitCount(2));
    client.Call(server.Address("Echo"), 3);
    ASSERT_TRUE(client.answers.WaitCount(3));
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(client.answers.Status(id), ServiceBaseProto::ResponseError::IO_ERROR) << id;
      EXPECT_NE(client.answers.Text(id).find("was refused: certificate verify failed"), std::string::npos)
          << client.answers.Text(id);
    }
    EXPECT_GE(log.Count("TLS client handshake failed for "), 1);
  }
}

// A peer on 127.0.0.1 no TLS client completes a handshake with: each
// connection it accepts gets `answer`, on a thread of its own, until the
// peer goes.
class HandshakeBreaker {
 public:
  using Answer = std::function<void(int fd)>;
  explicit HandshakeBreaker(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HandshakeBreaker() {
    stopping_ = true;
    thread_.join();
  }
  HandshakeBreaker(const HandshakeBreaker&) = delete;
  HandshakeBreaker& operator=(const HandshakeBreaker&) = delete;

  std::string Address(const std::string& actor) const {
    return "actor.tcp://127.0.0.1:" + std::to_string(listener_.Port()) + "/" + actor;
  }

 private:
  void Serve() {
    while (!stopping_) {
      // Woken now and then to see whether the peer goes.
      pollfd waiting{listener_.NativeHandle(), POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) {
        continue;
      }
      tcp::socket accepted = listener_.Accept();
      // A silent client must not keep the peer from going.
      const timeval limit{10, 0};
      ::setsockopt(accepted.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      answer_(accepted.native_handle());
    }
  }
  RawListener listener_;
  const Answer answer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads what the client sent first (its hello) and answers as a web server
// does to a request it cannot read.
void AnswerInPlainText(int fd) {
  char hello[512];
  if (::recv(fd, hello, sizeof(hello), 0) > 0) {
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

// A TLS server over `context`: the handshake runs as far as the context lets
// it.
HandshakeBreaker::Answer ServeTls(std::shared_ptr<SSL_CTX> context) {
  return [context](int fd) {
    SSL* session = SSL_new(context.get());
    SSL_set_fd(session, fd);
    SSL_accept(session);
    SSL_free(session);
  };
}

// A server context that holds the transport's certificate with a key that
// does not match it: OpenSSL lets go of the mismatched key, so the server has
// nothing to sign its half of the handshake with.
std::shared_ptr<SSL_CTX> MismatchedKeyContext() {
  CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const CryptoTest::Pkey other = CryptoTest::NewRsaKey();
  SSL_CTX_use_PrivateKey(context.get(), other.get());
  const CryptoTest::Cert leaf = pki.Leaf({"transport.test", "Orvik", "", -1, 30});
  SSL_CTX_use_certificate(context.get(), leaf.get());
  ERR_clear_error();
  return context;
}

// A server that speaks TLS 1.3 only, which the client's contexts never
// offer.
std::shared_ptr<SSL_CTX> Tls13OnlyContext() {
  CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  const CryptoTest::Cert leaf = pki.Leaf({"transport.test", "Orvik", "", -1, 30});
  SSL_CTX_use_certificate(context.get(), leaf.get());
  SSL_CTX_use_PrivateKey(context.get(), pki.LeafKey());
  return context;
}

// Every way a TLS handshake fails answers the calls waiting for the peer at
// once, with the handshake's reason, long before the connect time-out; and
// so does the next call.
TEST(TcpTransport, AFailedHandshakeAnswersTheWaitingCallsAtOnceWithItsReason) {
  struct Case {
    const char* name;
    HandshakeBreaker::Answer answer;
    // What OpenSSL names the failure.
    const char* reason;
  };
  const Case cases[] = {
      {"plain text", &AnswerInPlainText, "wrong version number"},
      {"mismatched key", ServeTls(MismatchedKeyContext()), "handshake failure"},
      {"TLS 1.3 only", ServeTls(Tls13OnlyContext()), "protocol version"},
  };
  constexpr auto kConnectTimeout = std::chrono::minutes(5);
  for (const Case& test : cases) {
    HandshakeBreaker peer(test.answer);
    TransportPeer client(
        "Client",
        {.tls = true,
         .connectTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()});
    const auto start = std::chrono::steady_clock::now();
    client.Call(peer.Address("Echo"), 1);
    client.Call(peer.Address("Echo"), 2, std::string(1 << 20, 'p'));
    ASSERT_TRUE(client.answers.WaitCount(2, 60s)) << test.name;
    client.Call(peer.Address("Echo"), 3);
    ASSERT_TRUE(client.answers.WaitCount(3, 60s)) << test.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kConnectTimeout / 5) << test.name;
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(client.answers.Status(id), ServiceBaseProto::ResponseError::IO_ERROR) << test.name << " " << id;
      const std::string text = client.answers.Text(id);
      EXPECT_NE(text.find("The TLS handshake with 127.0.0.1:"), std::string::npos) << test.name << ": " << text;
      EXPECT_NE(text.find(test.reason), std::string::npos) << test.name << ": " << text;
    }
  }
}

// Bodies that go out in pieces, over plain TCP and TLS, compressed or not,
// with frames of every other size between them.
TEST(TcpTransport, LargeBodiesInPlaceArriveIntact) {
  const PeerOptions options[] = {{}, {.tls = true}, {.compress = true}};
  for (const PeerOptions& option : options) {
    TransportPeer a("A", option);
    TransportPeer b("B", option);
    std::vector<std::string> payloads;
    for (uint64_t id = 0; id < 12; ++id) {
      const size_t size = id % 3 == 0 ? (1 << 20) + id : id % 3 == 1 ? 300 * 1024 - id : 10 * id;
      std::string payload(size, static_cast<char>('a' + id));
      payload.replace(0, 3, std::to_string(100 + id));
      payloads.push_back(payload);
      a.Call(b.Address("Echo"), id, payload);
    }
    ASSERT_TRUE(a.answers.WaitCount(payloads.size())) << option.tls << option.compress;
    for (uint64_t id = 0; id < payloads.size(); ++id) {
      EXPECT_EQ(a.answers.PayloadSize(id), payloads[id].size()) << id;
      EXPECT_EQ(a.answers.PayloadDigest(id), TransportPeer::Digest(payloads[id])) << id;
    }
  }
}

TEST(TcpTransport, CompressesLargeBodiesBothWays) {
  TransportPeer a("A", {.compress = true});
  TransportPeer b("B", {.compress = true});
  const std::string big(1 << 20, 'z');
  a.Call(b.Address("Echo"), 7, big);
  ASSERT_TRUE(a.answers.WaitCount(1));
  EXPECT_EQ(a.answers.PayloadSize(7), big.size());
  const CompressionStats sent = a.Transport().GetCompressionStats();
  EXPECT_TRUE(sent.enabled);
  EXPECT_GT(sent.uncompressedBytesOut, big.size());
  EXPECT_LT(sent.compressedBytesOut, big.size() / 10);
  const CompressionStats received = b.Transport().GetCompressionStats();
  EXPECT_EQ(received.compressedBytesIn, sent.compressedBytesOut);
  EXPECT_EQ(received.uncompressedBytesIn, sent.uncompressedBytesOut);
}

TEST(TcpTransport, CallsResumeAfterThePeerRestarts) {
  TransportPeer a("A");
  auto b = std::make_unique<TransportPeer>("B");
  const uint16_t port = b->Port();
  a.Call(b->Address("Echo"), 1);
  ASSERT_TRUE(a.answers.WaitCount(1));
  b.reset();
  b = std::make_unique<TransportPeer>("B", PeerOptions{.port = port});
  // The host reconnects on its next tick and sends what waited.
  a.Call(b->Address("Echo"), 2);
  EXPECT_TRUE(a.answers.WaitCount(2));
}

TEST(TcpTransport, CallsGoThroughAnHttpProxy) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  TransportPeer server("Server", {.tls = true});
  TransportPeer client("Client", {.tls = true, .proxy = proxy.Uri()});
  client.Call(server.Address("Echo"), 5, "via proxy");
  ASSERT_TRUE(client.answers.WaitCount(1));
  EXPECT_EQ(client.answers.PayloadSize(5), 9u);
}

TEST(TcpTransport, RefusingProxyLeavesCallsUnanswered) {
  TinyProxy proxy({"ConnectPort 443"});
  ASSERT_TRUE(proxy.Ready());
  TransportPeer server("Server");
  TransportPeer client("Client", {.proxy = proxy.Uri()});
  LogCapture log("Tcp.Connection");
  client.Call(server.Address("Echo"), 5);
  ASSERT_TRUE(log.WaitFor("Got HTTP error from proxy: 403"));
  EXPECT_FALSE(client.answers.WaitCount(1, 200ms));
}

// A raw client of a peer's listener.
class RawClientTest : public ::testing::Test {
 protected:
  tcp::socket Connect() { return raw_.Connect(peer_.Port()); }
  // A request frame for `destination`, from `sender`, with `id`.
  static std::string RequestFrame(const std::string& destination, uint64_t id, const std::string& sender = "") {
    RequestMessage request;
    request.Envelope().set_request_id(id);
    request.Envelope().set_version_major(1);
    request.Envelope().set_version_minor(2);
    const std::string body = request.Envelope().SerializeAsString();
    return FrameBytes(*MakeFrame(body, sender, destination));
  }
  static uint64_t ReadResponseId(tcp::socket& socket) {
    const std::string body = ReadBodyFrom(socket);
    ResponseMessage response;
    EXPECT_TRUE(response.Envelope().ParseFromString(body));
    return response.Envelope().request_id();
  }

  TransportPeer peer_{"Peer"};
  RawListener raw_;
};

TEST_F(RawClientTest, MalformedFramesCloseOnlyTheirConnection) {
  tcp::socket good = Connect();
  boost::asio::write(good, boost::asio::buffer(RequestFrame("/Echo", 1, "Caller")));
  // The reply goes to the raw client's own host: the actor "Caller" there.
  EXPECT_EQ(ReadResponseId(good), 1u);
  const std::string bad[] = {
      FixedHeader(77, 8, 1) + "x",  FixedHeader(10, 8, 0),    FixedHeader(10, 12, 1) + Bytes({1, 0, 0, 1}) + "x",
      FixedHeader(10, 8, 41943041), "GET / HTTP/1.1\r\n\r\n",
  };
  for (const std::string& bytes : bad) {
    tcp::socket socket = Connect();
    boost::asio::write(socket, boost::asio::buffer(bytes));
    EXPECT_EQ(ReadUntilClosed(socket), "");
  }
  boost::asio::write(good, boost::asio::buffer(RequestFrame("/Echo", 2, "Caller")));
  EXPECT_EQ(ReadResponseId(good), 2u);
}

TEST_F(RawClientTest, RequestsForUnknownActorsAreRefusedAtOnceAndKeepTheConnection) {
  LogCapture log("Peer.Transport");
  tcp::socket socket = Connect();
  boost::asio::write(socket,
                     boost::asio::buffer(RequestFrame("/Nobody", 1, "Caller") + RequestFrame("", 2, "Caller") +
                                         RequestFrame("/Nobody", 4) + RequestFrame("/Ec ho", 3, "Caller")));
  // The unknown names are refused with the reason, in order; the one
  // without sender cannot be; the blanked name reaches Echo.
  const std::pair<uint64_t, std::string> refused[] = {{1, "No actor with name /Nobody found"},
                                                      {2, "No actor with name  found"}};
  for (const auto& [id, reason] : refused) {
    ResponseMessage response;
    ASSERT_TRUE(response.Envelope().ParseFromString(ReadBodyFrom(socket)));
    EXPECT_EQ(response.Envelope().request_id(), id);
    EXPECT_EQ(response.Envelope().error().status(), ServiceBaseProto::ResponseError::INVALID_ARGUMENT);
    EXPECT_EQ(response.Envelope().error().message(), reason);
  }
  EXPECT_EQ(ReadResponseId(socket), 3u);
  EXPECT_EQ(log.Count("No actor with name /Nobody found"), 2);
  EXPECT_EQ(log.Count("No actor with name  found"), 1);
  EXPECT_EQ(log.Count("Received actor name that contains a whitespace: /Ec ho"), 1);
}

// Peers that hold an accepted connection without ever completing what they
// owe: each is closed once its bound passes, and a peer that does its part
// in time is served.
TEST(TcpTransportAcceptBounds, PeersThatStallAreClosed) {
  struct Case {
    const char* name;
    bool tls;
    std::string sent;
  };
  // The first bytes of a TLS hello: a record header and part of a hello.
  const std::string halfHello = Bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03});
  const Case cases[] = {
      {"nothing, over TLS", true, ""},
      {"half a TLS hello", true, halfHello},
      {"nothing, over plain TCP", false, ""},
      {"half a frame header", false, FixedHeader(10, 8, 100).substr(0, 5)},
      {"a header and half a body", false, FixedHeader(10, 8, 100) + std::string(50, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportPeer peer("P", {.tls = c.tls, .handshakeTimeoutMs = 50, .firstFrameTimeoutMs = 100});
    RawListener raw;
    tcp::socket socket = raw.Connect(peer.Port());
    if (!c.sent.empty()) {
      boost::asio::write(socket, boost::asio::buffer(c.sent));
    }
    // Readable once closed; without a bound it would stay open for half an hour.
    ASSERT_TRUE(WaitReadable(socket));
    // A TLS peer may say why in an alert first.
    const std::string rest = ReadUntilClosed(socket);
    if (!c.tls) {
      EXPECT_EQ(rest, "");
    }
  }
  // In time: served, over both.
  for (const bool tls : {false, true}) {
    TransportPeer server("S", {.tls = tls, .handshakeTimeoutMs = 5000, .firstFrameTimeoutMs = 5000});
    TransportPeer client("C", {.tls = tls});
    client.Call(server.Address("Echo"), 1);
    EXPECT_TRUE(client.answers.WaitCount(1));
  }
}

TEST_F(RawClientTest, TransportAddressesAreNotLookedUp) {
  LogCapture log("Peer.Transport");
  tcp::socket socket = Connect();
  boost::asio::write(socket, boost::asio::buffer(RequestFrame("actor.tcp://10.255.0.1:9/Evil", 1, "Caller") +
                                                 RequestFrame("/Echo", 2, "Caller")));
  EXPECT_EQ(ReadResponseId(socket), 1u) << "refused";
  EXPECT_EQ(ReadResponseId(socket), 2u);
  EXPECT_EQ(log.Count("No actor with name actor.tcp://10.255.0.1:9/Evil found"), 1);
  for (const std::string& name : HostNames(peer_.Transport())) {
    EXPECT_EQ(name.find("10.255.0.1"), std::string::npos) << "no host made on a peer's word";
  }
}

TEST_F(RawClientTest, UndecodableBodiesAreDropped) {
  LogCapture log("Peer.Transport");
  tcp::socket socket = Connect();
  auto frame = MakeFrame("\xFF\xFF\xFF\xFF not protobuf", "Caller", "/Echo");
  boost::asio::write(socket, boost::asio::buffer(FrameBytes(*frame) + RequestFrame("/Echo", 4, "Caller")));
  // What the serializer made of the broken body (as far as it parsed) may be
  // answered too; the connection stays and the next request is answered.
  uint64_t id = ReadResponseId(socket);
  if (id != 4) {
    EXPECT_EQ(id, 0u);
    id = ReadResponseId(socket);
  }
  EXPECT_EQ(id, 4u);
}

TEST_F(RawClientTest, RequestWithoutSenderCannotBeAnswered) {
  tcp::socket socket = Connect();
  boost::asio::write(socket, boost::asio::buffer(RequestFrame("/Echo", 1) + RequestFrame("/Echo", 2, "Caller")));
  EXPECT_EQ(ReadResponseId(socket), 2u) << "the first had no reply reference";
}

TEST(TcpTransportLifeCycle, StartAndStopAnyNumberOfTimes) {
  TransportPeer peer("P");
  TcpActorTransport& transport = peer.Transport();
  LogCapture log("P.Transport");
  transport.Start();  // already started
  EXPECT_EQ(log.Count("Starting TcpTransport with "), 0);
  transport.Stop();
  transport.Stop();
  EXPECT_THROW(transport.GetLocalEndpoint(), InvalidStateException);
  try {
    transport.GetLocalEndpoint();
  } catch (const InvalidStateException& e) {
    EXPECT_EQ(OriginalMessage(e), "Manager is not initialized yet");
  }
  transport.Start();
  EXPECT_EQ(log.Count("Starting TcpTransport with 1 thread(s)"), 1);
  // The peer listens on port 0: each start takes the port the system gives.
  const tcp::endpoint restarted = transport.GetLocalEndpoint();
  EXPECT_EQ(restarted.address(), boost::asio::ip::address_v4::loopback());
  EXPECT_NE(restarted.port(), 0);
  const std::string authority = "127.0.0.1:" + std::to_string(restarted.port());
  EXPECT_EQ(transport.GetLocalAddresses(), std::vector<std::string>{authority});
  // And it serves again.
  TransportPeer other("O");
  other.Call("actor.tcp://" + authority + "/Echo", 9);
  EXPECT_TRUE(other.answers.WaitCount(1));
}

// Server discovery registers the hub from an actor while the system stops
// the transport: each call that races the stop either is refused or
// finishes on the stopped transport, never on what the stop freed.
TEST(TcpTransportLifeCycle, CallsRacingAStopAreRefusedOrFinishOnTheStoppedTransport) {
  TransportPeer peer("P");
  TcpActorTransport& transport = peer.Transport();
  constexpr int kCallers = 4;
  for (int trial = 0; trial < 40; ++trial) {
    std::atomic<bool> stopped{false};
    std::atomic<int> calling{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
      callers.emplace_back([&, caller] {
        const std::string host = "racer-" + std::to_string(caller);
        // Calls run while the stop runs; the last one begins after it.
        for (int call = 0;; ++call) {
          const bool afterStop = stopped;
          try {
            transport.RegisterHost(host + "-" + std::to_string(call % 8), {"127.0.0.1:1"}, "");
            transport.ResolveAsync("127.0.0.1", 1, [](const boost::system::error_code&, const auto&) {});
            static_cast<void>(transport.GetHostsInfo());
          } catch (const InvalidStateException&) {
            ++refused;
          }
          if (call == 0) {
            ++calling;
          }
          if (afterStop) {
            break;
          }
        }
      });
    }
    while (calling < kCallers) {
      std::this_thread::yield();
    }
    transport.Stop();
    stopped = true;
    for (std::thread& caller : callers) {
      caller.join();
    }
    EXPECT_GE(refused.load(), kCallers) << "a call after the stop is refused";
    transport.Start();
  }
  // And the transport still serves (each start takes a new port).
  TransportPeer other("O");
  other.Call("actor.tcp://127.0.0.1:" + std::to_string(transport.GetLocalEndpoint().port()) + "/Echo", 9);
  EXPECT_TRUE(other.answers.WaitCount(1));
}

TEST(TcpTransportLifeCycle, StopEndsConnectionsAndFreesThePort) {
  auto server = std::make_unique<TransportPeer>("S");
  const uint16_t port = server->Port();
  TransportPeer client("C");
  client.Call(server->Address("Echo"), 1);
  ASSERT_TRUE(client.answers.WaitCount(1));
  const auto began = std::chrono::steady_clock::now();
  server->Transport().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "an orderly stop is quick";
  // The port can be listened on again at once.
  RawListener again(port);
  EXPECT_EQ(again.Port(), port);
}

// A child process started while the transports listen and talk inherits
// none of their sockets: it cannot keep the port or a connection open.
TEST(TcpTransportLifeCycle, AChildProcessInheritsNoSocket) {
  // What earlier tests of the process left open is not the transports'.
  const std::vector<std::string> before = test_support::InheritedDescriptors();
  TransportPeer server("S", {.tls = true});
  TransportPeer client("C", {.tls = true});
  client.Call(server.Address("Echo"), 1);
  ASSERT_TRUE(client.answers.WaitCount(1));
  for (const std::string& target : test_support::InheritedDescriptors()) {
    if (std::find(before.begin(), before.end(), target) == before.end()) {
      EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << target;
    }
  }
}

// A port another listener holds: the start fails with the reason, the
// transport stays usable, and the process goes on.
TEST(TcpTransportLifeCycle, AListenPortInUseIsAnErrorTheCallerGets) {
  TransportPeer holder("H");
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  TcpTransportParams params = PlainTransportParams(&system, "Second");
  params.listenEndpoint = Loopback(holder.Port());
  auto transport = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
  try {
    system.RegisterTransport(transport);
    ADD_FAILURE() << "the second listener started";
  } catch (const IoException& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(holder.Port())), std::string::npos)
        << e.what();
  }
  transport->Stop();
  transport->Stop();
  system.Stop(test_support::kDeadline);
  // The holder still serves.
  TransportPeer caller("Caller");
  caller.Call(holder.Address("Echo"), 3);
  EXPECT_TRUE(caller.answers.WaitCount(1));
}

TEST(TcpTransportForms, PlainFormHasNoLocalAddresses) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  auto transport = std::make_shared<TcpActorTransport>(PlainTransportParams(&system, "Plain"),
                                                       std::make_unique<ProtoBufSerializer>());
  EXPECT_TRUE(transport->GetLocalAddresses().empty());
  EXPECT_EQ(transport->GetScheme(), "actor.tcp");
  EXPECT_EQ(transport->GetThreadCount(), 1u);
  const CompressionStats stats = transport->GetCompressionStats();
  EXPECT_FALSE(stats.enabled);
  EXPECT_EQ(stats.totalBytesIn + stats.totalBytesOut + stats.compressedBytesIn, 0u);
  system.RegisterTransport(transport);
  EXPECT_TRUE(transport->GetLocalAddresses().empty());
  EXPECT_THROW(transport->GetLocalEndpoint(), InvalidStateException);
  system.Stop(test_support::kDeadline);
}

TEST(TcpTransportForms, WildcardListenerListsTheHostsAddressesOnTheDefaultPort) {
  // The default port is chosen before the listener binds it, so another test
  // may take it in between: a taken port is tried again with another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t defaultPort = FreePort();
    ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
    TcpTransportParams params = PlainTransportParams(&system, "Wild");
    params.defaultPort = defaultPort;
    params.listenEndpoint = tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    auto transport = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
    try {
      system.RegisterTransport(transport);
    } catch (const IoException& e) {
      system.Stop(test_support::kDeadline);
      if (std::string(e.what()).find("Address already in use") != std::string::npos) {
        continue;
      }
      throw;
    }
    EXPECT_EQ(transport->GetLocalEndpoint(), tcp::endpoint(boost::asio::ip::address_v4::any(), defaultPort));
    std::vector<std::string> expected;
    for (const std::string& address : Platform::GetLocalIpAddresses()) {
      expected.push_back(address + ":" + std::to_string(defaultPort));
    }
    EXPECT_EQ(transport->GetLocalAddresses(), expected);
    system.Stop(test_support::kDeadline);
    return;
  }
  FAIL() << "every default port tried was taken";
}

TEST(TcpTransportForms, SetTimeoutsChangesOnlyGivenValues) {
  auto config = std::make_shared<TcpTransportConfig>();
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
  TcpTransportParams params = PlainTransportParams(&system, "T");
  params.config = config;
  TcpActorTransport transport(std::move(params), std::make_unique<ProtoBufSerializer>());
  transport.SetTimeouts(std::nullopt, 0);
  EXPECT_EQ(config->connectTimeoutMs.load(), 10000);
  EXPECT_EQ(config->inactivityTimeoutMs.load(), 1800000);
  transport.SetTimeouts(250, std::nullopt);
  EXPECT_EQ(config->connectTimeoutMs.load(), 250);
  transport.SetTimeouts(0, 999);
  EXPECT_EQ(config->connectTimeoutMs.load(), 250);
  EXPECT_EQ(config->inactivityTimeoutMs.load(), 999);
  system.Stop(test_support::kDeadline);
}

TEST(TcpTransportForms, ResolvesEndpointTexts) {
  TransportPeer peer("R");
  try {
    peer.Transport().ResolveAsync("a:b:c", 80, [](const boost::system::error_code&, const auto&) {
      ADD_FAILURE() << "no callback for a malformed text";
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(OriginalMessage(e), "Malformed endpoint address.");
  }
  std::promise<std::vector<tcp::endpoint>> found;
  peer.Transport().ResolveAsync(
      "127.0.0.1", 4321, [&found](const boost::system::error_code&, const std::vector<tcp::endpoint>& endpoints) {
        found.set_value(endpoints);
      });
  EXPECT_EQ(found.get_future().get(), std::vector<tcp::endpoint>{Loopback(4321)});
}

std::unique_ptr<RequestMessage> Request(uint64_t id, const std::string& token = "") {
  auto request = std::make_unique<RequestMessage>();
  request->Envelope().set_request_id(id);
  request->Envelope().set_version_major(1);
  request->Envelope().set_version_minor(0);
  if (!token.empty()) {
    request->Envelope().set_session_token(token);
  }
  return request;
}

TEST(TcpTransportHelpers, FramesOnlySerializableMessages) {
  ProtoBufSerializer serializer;
  EXPECT_EQ(CreateTcpActorMessage(serializer, std::make_unique<StartMessage>(), "s", "d"), nullptr);
  EXPECT_EQ(CreateTcpActorMessage(serializer, nullptr, "s", "d"), nullptr);
  auto request = Request(3);
  request->SetPriority(-5);
  const std::string expected = request->Envelope().SerializeAsString();
  auto frame = CreateTcpActorMessage(serializer, std::move(request), "Sender", "/Dest");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->messageType, 10);
  EXPECT_EQ(frame->priority, -5);
  EXPECT_EQ(frame->senderName, "Sender");
  EXPECT_EQ(frame->destinationName, "/Dest");
  EXPECT_EQ(frame->uncompressedBodyLength, 0u);
  EXPECT_EQ(BodyText(*frame), expected);
  EXPECT_TRUE(frame->bodyPieces.empty());
}

// A large field goes out from the string the message keeps, not from a
// copy; the bytes are those of the plain encoding, whole again when joined
// or cloned.
TEST(TcpTransportHelpers, ALargeFieldStaysInTheMessageItFramesInPlace) {
  ProtoBufSerializer serializer;
  struct Case {
    size_t tokenSize;
    bool inPlace;
  };
  const Case cases[] = {
      {0, false},
      {1000, false},
      {ProtoBufSerializer::kInPlaceFrom - 100, false},
      {ProtoBufSerializer::kInPlaceFrom, true},
      {(1 << 20) + 7, true},
  };
  for (const Case& c : cases) {
    std::string token(c.tokenSize, 't');
    for (size_t i = 0; i < token.size(); i += 4093) {
      token[i] = static_cast<char>('0' + i % 10);
    }
    auto request = Request(77, token);
    request->Envelope().set_timeout_ms(1234);  // a field after the token
    const std::string expected = request->Envelope().SerializeAsString();
    auto frame = CreateTcpActorMessage(serializer, std::move(request), "s", "/d");
    ASSERT_NE(frame, nullptr) << c.tokenSize;
    EXPECT_EQ(frame->bodyLength, expected.size()) << c.tokenSize;
    EXPECT_TRUE(BodyText(*frame) == expected) << c.tokenSize;
    ASSERT_EQ(!frame->bodyPieces.empty(), c.inPlace) << c.tokenSize;
    if (!c.inPlace) {
      EXPECT_EQ(frame->bodySource, nullptr);
      continue;
    }
    ASSERT_NE(frame->bodySource, nullptr);
    const std::string& kept = static_cast<RequestMessage&>(*frame->bodySource).Envelope().session_token();
    EXPECT_TRUE(std::any_of(frame->bodyPieces.begin(), frame->bodyPieces.end(), [&](const MemRange& piece) {
      return piece.Data() == kept.data() && piece.Size() == kept.size();
    })) << "the token was copied";
    const auto clone = frame->Clone();
    EXPECT_TRUE(clone->bodyPieces.empty());
    EXPECT_TRUE(BodyText(*clone) == expected);
    frame->JoinBody();
    EXPECT_TRUE(frame->bodyPieces.empty());
    EXPECT_EQ(frame->bodySource, nullptr);
    EXPECT_EQ(frame->bodyLength, expected.size());
    EXPECT_TRUE(BodyText(*frame) == expected);
  }
}

// More bytes to copy than the staging holds (unknown fields are copied,
// never left in place): the staging grows, and the large field still stays
// in place.
TEST(TcpTransportHelpers, AMessageWhoseCopiedBytesOverflowTheStagingKeepsItsLargeFieldInPlace) {
  ProtoBufSerializer serializer;
  std::string bytes = Request(5, std::string(1 << 20, 't'))->Envelope().SerializeAsString();
  // Field 150 (an extension number nobody registered), length-delimited.
  const size_t unknown = 2 * ProtoBufSerializer::kStagingSize;
  bytes += "\xb2\x09";
  for (size_t length = unknown; length != 0; length >>= 7) {
    bytes += static_cast<char>((length & 0x7f) | (length >= 0x80 ? 0x80 : 0));
  }
  bytes += std::string(unknown, 'u');
  auto request = std::make_unique<RequestMessage>();
  ASSERT_TRUE(request->Envelope().ParseFromString(bytes));
  const std::string expected = request->Envelope().SerializeAsString();
  ASSERT_EQ(expected.size(), bytes.size());
  const std::string& token = request->Envelope().session_token();
  auto frame = CreateTcpActorMessage(serializer, std::move(request), "s", "/d");
  ASSERT_NE(frame, nullptr);
  EXPECT_NE(frame->bodySource, nullptr);
  EXPECT_TRUE(std::any_of(frame->bodyPieces.begin(), frame->bodyPieces.end(), [&](const MemRange& piece) {
    return piece.Data() == token.data() && piece.Size() == token.size();
  })) << "the token was copied";
  EXPECT_TRUE(BodyText(*frame) == expected);
}

TEST(TcpTransportHelpers, RemoveSpacesKeepsOtherWhiteSpace) {
  EXPECT_EQ(RemoveSpaces("one two three"), "onetwothree");
  EXPECT_EQ(RemoveSpaces("tab\there"), "tab\there");
  EXPECT_EQ(RemoveSpaces("plain"), "plain");
  EXPECT_EQ(RemoveSpaces("  "), "");
}

class TcpActorRefTest : public ::testing::Test {
 protected:
  TransportPeer server_{"S"};
  TransportPeer client_{"C"};
};

TEST_F(TcpActorRefTest, AddressHostAndState) {
  ActorRef a = client_.System().GetActorRef(server_.Address("Echo"));
  ActorRef b = client_.System().GetActorRef(server_.Address("Other"));
  auto* first = dynamic_cast<TcpActorRef*>(a.get());
  auto* second = dynamic_cast<TcpActorRef*>(b.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(a->GetUri(), server_.Address("Echo"));
  EXPECT_EQ(static_cast<int>(a->GetState()), 6);
  EXPECT_EQ(first->GetHost(), second->GetHost()) << "one host per authority";
  b.reset();
  client_.Call(server_.Address("Echo"), 1);
  EXPECT_TRUE(client_.answers.WaitCount(1));
}

TEST_F(TcpActorRefTest, RetargetsToTheAddressItIsGiven) {
  TransportPeer other("O");
  ActorRef ref = client_.System().GetActorRef(server_.Address("Echo"));
  auto* tcpRef = dynamic_cast<TcpActorRef*>(ref.get());
  const std::shared_ptr<TcpHost> oldHost = tcpRef->GetHost();
  ref->Tell(std::make_unique<RecycleHostAddressMessage>(other.Address("Echo")), nullptr);
  EXPECT_EQ(ref->GetUri(), other.Address("Echo"));
  EXPECT_NE(tcpRef->GetHost(), oldHost);
  EXPECT_FALSE(oldHost->HasEndpoints()) << "the old host was cleared";
  // The next message goes to the new address.
  auto request = std::make_unique<RequestMessage>();
  request->Envelope().set_request_id(77);
  request->Envelope().set_version_major(1);
  request->Envelope().set_version_minor(2);
  request->SetSender(client_.System().GetActorRef("Collector"));
  ref->Tell(std::move(request), nullptr);
  ASSERT_TRUE(client_.answers.WaitCount(1));
  EXPECT_TRUE(client_.answers.Has(77));
  // A reference still bound to the cleared host drops what it is told.
  ActorRef stale = client_.System().GetActorRef(server_.Address("Echo"));
  EXPECT_NE(dynamic_cast<TcpActorRef*>(stale.get())->GetHost(), oldHost) << "a fresh host for the address";
}

TEST_F(TcpActorRefTest, HostWithoutEndpointsDropsMessages) {
  ActorRef ref = client_.System().GetActorRef(server_.Address("Echo"));
  auto host = dynamic_cast<TcpActorRef*>(ref.get())->GetHost();
  host->ClearEndpoints();
  client_.Call(server_.Address("Echo"), 1);  // through the same, now empty, host
  EXPECT_FALSE(client_.answers.WaitCount(1, 200ms));
}

TEST(TcpTransportRest, ReportsHostsCompressionAndErrors) {
  TransportPeer server("S", {.compress = true});
  TransportPeer client("C");
  TcpTransportRest rest(&server.Transport());
  const auto get = [&rest](const std::string& path) {
    std::ostringstream out;
    rest.HttpGet(path, {}, HttpParameters(), nullptr, &out);
    return out.str();
  };
  const auto compact = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  EXPECT_EQ(compact(get("conns")), "[]");
  EXPECT_EQ(compact(get("active")), "{\"connections\":[]}");

  // The answer may arrive before the server has counted its send; the
  // server's connection writes its count to the log (at trace level) once
  // counted.
  LogCapture log;
  client.Call(server.Address("Echo"), 1);
  ASSERT_TRUE(client.answers.WaitCount(1));
  const auto hosts = server.Transport().GetHostsInfo();
  ASSERT_EQ(hosts->size(), 1u);
  ASSERT_TRUE(log.WaitFor("127.0.0.1:" + std::to_string(server.Port()) + " <- " +
                          hosts->front().activePath.remote.name + " messages sent: 1,"))
      << log.Joined();
  const std::string conns = get("connections");
  EXPECT_EQ(conns, get("conns"));
  EXPECT_NE(conns.find("\"origin\": \"remote\""), std::string::npos) << conns;
  EXPECT_NE(conns.find("\"state\": \"connected\""), std::string::npos);
  EXPECT_NE(conns.find("\"bytesRecieved\""), std::string::npos);
  EXPECT_NE(conns.find("\"localEndpoint\": \"127.0.0.1:" + std::to_string(server.Port()) + "\""), std::string::npos);
  const std::string active = get("active");
  EXPECT_NE(active.find("\"messagesReceived\": 1"), std::string::npos) << active;
  EXPECT_NE(active.find("\"messagesSent\": 1"), std::string::npos) << active;

  const std::string compression = get("compression");
  EXPECT_NE(compression.find("\"concurrency\": 1"), std::string::npos) << compression;
  EXPECT_NE(compression.find("\"enabled\": true"), std::string::npos);
  EXPECT_LT(compression.find("compressedBytesIn"), compression.find("totalBytesIn")) << "keys sorted";

  const TcpMessageErrorCounters& counters = TcpMessageErrorCounters::Instance();
  const std::string errors = get("errors");
  EXPECT_NE(errors.find("\"noBody\": " + std::to_string(counters.noBody.load())), std::string::npos) << errors;
  EXPECT_NE(errors.find("\"bodyTooLong\": "), std::string::npos);
  for (const char* path : {"", "Conns", "other"}) {
    EXPECT_THROW(get(path), NotImplementedException) << path;
  }
}

// A proxy takes answers only from the actor it called, so the transport's
// own refusal names the actor asked for; an answer that names nobody comes
// with no sender, which a proxy takes as it always did.
TEST(TcpTransport, DeliveredAnswersNameTheActorTheyComeFrom) {
  TransportPeer a("A");
  TransportPeer b("B");
  const std::string peer = "actor.tcp://127.0.0.1:" + std::to_string(b.Port());
  a.Call(b.Address("Echo"), 1);
  a.Call(b.Address("NoSuchActor"), 2);
  ASSERT_TRUE(a.answers.WaitCount(2));
  // Echo names no sender: its answer is delivered as it came, with none.
  EXPECT_EQ(a.answers.SenderOf(1), "");
  EXPECT_EQ(a.answers.Text(2), "No actor with name /NoSuchActor found");
  EXPECT_EQ(a.answers.SenderOf(2), peer + "/NoSuchActor");
}

}  // namespace
