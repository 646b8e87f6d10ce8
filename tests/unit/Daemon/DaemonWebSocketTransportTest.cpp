// The daemon's WebSocket variant of the hub transport: its settings, that the
// link still builds only the TCP transport, and an actor call carried by it
// over a real TLS WebSocket on 127.0.0.1 to a hub-side actor system.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/WebSocketTransport/WebSocketConnection.h"
#include "Actors/WebSocketTransport/WebSocketMessage.h"
#include "ConfigManager/CaCertificatesSetting.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Crypto/TLSContext.h"
#include "Daemon/Daemon.h"
#include "DaemonTestSupport.h"
#include "LogCapture.h"
#include "TestCertificates.h"
#include "TransportPeer.h"
#include "TestDeadline.h"

namespace {

using DaemonTest::Harness;
using tcp_test::Answers;
using tcp_test::FunctionActor;

// The hub's side of the WebSocket carrier: an actor system whose listening
// "actor.wss" transport presents a certificate for the default local hub host
// issued by the test CA (or one for `certificateHost`), with an actor "Echo"
// that answers every request.
class WssHub {
 public:
  explicit WssHub(const std::string& certificateHost = Daemon::kDefaultLocalHubHost) {
    system_ =
        std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
    TLSConfiguration tls;
    tls.certificate = pki.LeafPem({"Orvik hub", "Orvik", certificateHost, -1, 30});
    const std::string key = pki.LeafKeyPem();
    tls.privateKey = SecureString(key.data(), key.size());

    TcpTransportParams params;
    params.actorSystem = system_.get();
    params.messageFactory = std::make_unique<WebSocketMessageFactory>();
    params.tlsContextFactory = std::make_unique<TLSContextFactory>(std::move(tls));
    params.defaultPort = 0;
    params.listenEndpoint = tcp_test::Loopback(0);
    params.scheme = "actor.wss";
    params.config = std::make_shared<TcpTransportConfig>();
    params.proxyResolverFactory = tcp_test::PinnedResolverFactory();
    params.acceptedConnectionFactory = &CreateIncomingConnection<WebSocketConnection>;
    params.connectionFactory = &CreateOutgoingConnection<WebSocketConnection>;
    params.name = "WssHub";
    transport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
    system_->RegisterTransport(transport_);
    port_ = transport_->GetLocalEndpoint().port();
    system_->CreateActorOf(system_->GetDispatcher(), "Echo", [] {
      return new FunctionActor([](FunctionActor& self, std::unique_ptr<Message> message) {
        auto* request = dynamic_cast<RequestMessage*>(message.get());
        if (request == nullptr) {
          return;
        }
        auto response = std::make_unique<ResponseMessage>(*request);
        response->Envelope().set_version_build(
            static_cast<uint32_t>(request->Envelope().session_token().size() + 1));
        if (ActorRef sender = request->GetSender()) {
          sender->Tell(std::move(response), self.GetHost());
        }
      });
    });
  }

  ~WssHub() { system_->Stop(test_support::kDeadline); }

  WssHub(const WssHub&) = delete;
  WssHub& operator=(const WssHub&) = delete;

  uint16_t Port() const { return port_; }
  std::string EchoAddress() const { return "actor.wss://127.0.0.1:" + std::to_string(port_) + "/Echo"; }

 private:
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<TcpActorTransport> transport_;
  uint16_t port_ = 0;
};

// A started daemon that trusts the test CA and has its actor system.
/// An actor that hands every answer it gets to `answers`.
ActorRef CreateCollector(ActorSystem& system, Answers& answers) {
  return system.CreateActorOf(system.GetDispatcher(), "Collector", [&answers] {
    return new FunctionActor([&answers](FunctionActor&, std::unique_ptr<Message> message) {
      if (auto* response = dynamic_cast<ResponseMessage*>(message.get())) {
        answers.Add(*response);
      }
    });
  });
}

class DaemonWebSocketTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    harness_.Reset();
    if (savedCas_) {
      SetBuiltinCaCertificates(*savedCas_);
    }
  }

  Daemon& StartDaemon() {
    if (!savedCas_) {
      savedCas_ = GetBuiltinCaCertificates();
    }
    harness_.Set(kCaCertificatesSetting, CryptoTest::TestPki::Instance().CaPem());
    harness_.Set("fileSystemName", "kelsum-a");
    Daemon& daemon = harness_.Start();
    daemon.EnsureActorSystem();
    return daemon;
  }

  Harness harness_;
  std::shared_ptr<const std::vector<std::string>> savedCas_;
};

TEST_F(DaemonWebSocketTransportTest, CompressionFollowsTheSettingAndIsOffWhenItIsAbsent) {
  struct Case {
    std::optional<std::string> setting;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, false}, {"true", true}, {"false", false}};
  Daemon& daemon = StartDaemon();
  for (const Case& c : cases) {
    if (c.setting) {
      harness_.Set("websocketCompressionEnabled", *c.setting);
    }
    const auto transport = daemon.CreateWebSocketTransport("kelsum-a", "");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->GetScheme(), "actor.wss");
    // No LZ4 compressor: the reported state is the configuration's flag.
    EXPECT_EQ(transport->GetCompressionStats().enabled, c.enabled) << c.setting.value_or("(absent)");
  }
  // The TCP transport keeps its own LZ4 compression, whatever the setting.
  harness_.Set("websocketCompressionEnabled", "false");
  EXPECT_TRUE(daemon.GetTransport()->GetCompressionStats().enabled);
}

TEST_F(DaemonWebSocketTransportTest, TheLinkBuildsOnlyTheTcpTransport) {
  Daemon& daemon = StartDaemon();
  ActorSystem* system = daemon.GetActorSystem();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(daemon.GetTransport()->GetScheme(), "actor.tcp");
  EXPECT_NE(system->GetActorRef("actor.tcp://127.0.0.1:1/Echo"), nullptr);
  EXPECT_EQ(system->GetActorRef("actor.wss://127.0.0.1:1/Echo"), nullptr);
  // Making the WebSocket variant registers nothing either.
  const auto transport = daemon.CreateWebSocketTransport("kelsum-a", "");
  EXPECT_EQ(system->GetActorRef("actor.wss://127.0.0.1:1/Echo"), nullptr);
  EXPECT_EQ(daemon.GetTransport()->GetScheme(), "actor.tcp");
}

TEST_F(DaemonWebSocketTransportTest, WithoutAnActorSystemNoTransportIsMade) {
  harness_.Set("fileSystemName", "kelsum-a");
  Daemon& daemon = harness_.Start();
  EXPECT_THROW(daemon.CreateWebSocketTransport("kelsum-a", ""), InvalidStateException);
}

TEST_F(DaemonWebSocketTransportTest, CarriesAnActorCallToTheHubOverTlsWebSocket) {
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "deflate" : "plain");
    WssHub hub;
    Daemon& daemon = StartDaemon();
    harness_.Set("websocketCompressionEnabled", compression ? "true" : "false");
    ActorSystem* system = daemon.GetActorSystem();
    system->RegisterTransport(daemon.CreateWebSocketTransport("kelsum-a", ""));

    Answers answers;
    ActorRef collector = CreateCollector(*system, answers);
    ActorRef echo = system->GetActorRef(hub.EchoAddress());
    ASSERT_NE(echo, nullptr);
    auto request = std::make_unique<RequestMessage>();
    request->Envelope().set_request_id(7);
    request->Envelope().set_session_token(std::string(5000, 'w'));
    request->SetSender(collector);
    echo->Tell(std::move(request), nullptr);

    ASSERT_TRUE(answers.WaitCount(1));
    EXPECT_EQ(answers.PayloadSize(7), 5000u);
    harness_.Reset();
  }
}

TEST_F(DaemonWebSocketTransportTest, RefusesAHubWhoseCertificateNamesAnotherHost) {
  // Issued by the trusted CA, but for another host: the daemon's side checks
  // the hub host's name and sends nothing.
  WssHub hub("elsewhere.example.com");
  Daemon& daemon = StartDaemon();
  ActorSystem* system = daemon.GetActorSystem();
  system->RegisterTransport(daemon.CreateWebSocketTransport("kelsum-a", ""));
  // The connection's close is logged at debug level, which an earlier
  // daemon's log settings in this process may have turned off.
  ScopedRootLevel debug(7);
  LogCapture root;
  Answers answers;
  ActorRef collector = CreateCollector(*system, answers);
  ActorRef echo = system->GetActorRef(hub.EchoAddress());
  ASSERT_NE(echo, nullptr);
  auto request = std::make_unique<RequestMessage>();
  request->Envelope().set_request_id(8);
  request->Envelope().set_session_token("x");
  request->SetSender(collector);
  echo->Tell(std::move(request), nullptr);

  // The daemon's side gives up in the TLS handshake and closes its connection.
  EXPECT_TRUE(root.WaitFor("-> 127.0.0.1:" + std::to_string(hub.Port()) + " closed.")) << root.Joined();
  // No echo came back (a refusal may answer with an error, never with the echo).
  EXPECT_NE(answers.PayloadSize(8), 1u);
  harness_.Reset();
}

}  // namespace
