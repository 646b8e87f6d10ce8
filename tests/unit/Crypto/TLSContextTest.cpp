#include "Crypto/TLSContext.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "CryptoTestSupport.h"
#include "TestCertificates.h"
#include "LogCapture.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using CryptoTest::CertSpec;
using CryptoTest::TestPki;

// Neither side may hang a test when the other misbehaves.
void LimitBlocking(tcp::socket& socket) {
  timeval timeout{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// A TLS server on 127.0.0.1 that runs one handshake per accepted connection
// on its own thread, answers "pong" to a successful one, and records the
// outcome.
class TlsServer {
 public:
  explicit TlsServer(ssl::context& context, int connections = 1)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, &context, connections] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(io_);
        boost::system::error_code acceptError;
        acceptor_.accept(socket, acceptError);
        if (acceptError) {
          return;  // the test ended without connecting
        }
        LimitBlocking(socket);
        ssl::stream<tcp::socket> stream(std::move(socket), context);
        boost::system::error_code error;
        stream.handshake(ssl::stream_base::server, error);
        if (!error) {
          asio::write(stream, asio::buffer("pong", 4), error);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(error);
      }
    });
  }
  ~TlsServer() {
    // Wakes an accept still waiting for a client that never came; handshakes
    // already under way are not affected.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  std::vector<boost::system::error_code> Outcomes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<boost::system::error_code> outcomes_;  // guarded by mutex_
};

// Connects to the server, lets `prepare` see the new connection, handshakes
// and reads the greeting; returns the client's error (none on success).
boost::system::error_code Connect(ssl::context& context, unsigned short port,
                                  const std::function<void(SSL*)>& prepare = nullptr) {
  asio::io_context io;
  ssl::stream<tcp::socket> stream(io, context);
  stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  LimitBlocking(stream.next_layer());
  if (prepare) {
    prepare(stream.native_handle());
  }
  boost::system::error_code error;
  stream.handshake(ssl::stream_base::client, error);
  if (!error) {
    char reply[4];
    asio::read(stream, asio::buffer(reply), error);
    if (!error && std::string(reply, 4) != "pong") {
      error = asio::error::invalid_argument;
    }
  }
  return error;
}

std::string ReasonOf(const boost::system::error_code& error) { return error.message(); }

class TLSContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poco::Logger::get("SSLVerify").setLevel(8);
    log_.Flush();
    log_.Clear();
  }

  // A configuration whose server side presents a CA-signed certificate for
  // `server_name` (or the given PEM) and whose client side trusts the test CA
  // and checks the common name `expected`.
  static TLSConfiguration Configuration(const std::string& serverCertificate, const std::string& expected) {
    TLSConfiguration configuration;
    configuration.clientVerification.caCertificates.push_back(TestPki::Instance().CaPem());
    if (!expected.empty()) {
      configuration.clientVerification.verifyHandlers.push_back(std::make_shared<VerifyCommonName>(expected));
    }
    configuration.certificate = serverCertificate;
    const std::string key = TestPki::Instance().LeafKeyPem();
    configuration.privateKey = SecureString(key.data(), key.size());
    return configuration;
  }

  static std::string ServerPem(const std::string& commonName, long fromDays = -1, long toDays = 30) {
    return TestPki::Instance().LeafPem({commonName, "Orvik", "", fromDays, toDays});
  }

  // Handshakes a client context of `factory` against its server context.
  static boost::system::error_code Handshake(const TLSContextFactory& factory, const std::string& host) {
    const std::shared_ptr<TLSContext> server = factory.CreateServerCtx(nullptr);
    const std::shared_ptr<TLSContext> client = factory.CreateClientCtx(host);
    TlsServer peer(server->Context());
    return Connect(client->Context(), peer.Port(), [&](SSL* ssl) { client->ApplySessionHandlers(ssl); });
  }

  std::vector<CapturedLog::Line> VerifierLines() {
    std::vector<CapturedLog::Line> lines;
    for (CapturedLog::Line& line : log_.Flush()) {
      if (line.source == "SSLVerify") {
        lines.push_back(std::move(line));
      }
    }
    log_.Clear();
    return lines;
  }

  CapturedLog& log_ = CapturedLog::Instance();
};

TEST_F(TLSContextTest, ClientAcceptsTheExpectedServerAndRejectsWrongExpiredOrForeignOnes) {
  const TLSContextFactory good(Configuration(ServerPem("fs-good.hub"), "fs-good.hub"));
  EXPECT_FALSE(Handshake(good, "good-peer"));
  // Called for the CA and for the peer, judging the peer both times: one line.
  const auto lines = VerifierLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text().rfind("Certificate verified for good-peer Subject=[O = Orvik, CN = fs-good.hub]", 0), 0u)
      << lines[0].Text();

  const TLSContextFactory wrongName(Configuration(ServerPem("fs-other.hub"), "fs-good.hub"));
  const boost::system::error_code wrong = Handshake(wrongName, "wrong-peer");
  EXPECT_NE(ReasonOf(wrong).find("certificate verify failed"), std::string::npos) << ReasonOf(wrong);
  const auto wrongLines = VerifierLines();
  ASSERT_FALSE(wrongLines.empty());
  EXPECT_EQ(wrongLines[0].Text().rfind("Failed: Verify that the common name matches fs-good.hub for wrong-peer", 0),
            0u);

  const TLSContextFactory expired(Configuration(ServerPem("fs-good.hub", -10, -1), "fs-good.hub"));
  EXPECT_TRUE(Handshake(expired, "expired-peer"));
  // The CA above it passes; the peer's own certificate fails on OpenSSL's verdict.
  bool expiredLogged = false;
  for (const CapturedLog::Line& line : VerifierLines()) {
    expiredLogged |= line.Text().rfind("Failing with a preverified error for expired-peer", 0) == 0 &&
                     line.Text().find("preVerify: 10 certificate has expired") != std::string::npos;
  }
  EXPECT_TRUE(expiredLogged);

  // Issued by a CA the client does not trust.
  CryptoTest::Cert foreign =
      CryptoTest::MakeCertificate({"fs-good.hub", "", "", -1, 30, false, 77}, TestPki::Instance().LeafKey(),
                                  TestPki::Instance().OtherCa(), TestPki::Instance().OtherCaKey());
  const TLSContextFactory untrusted(Configuration(CryptoTest::CertificatePem(foreign.get()), "fs-good.hub"));
  EXPECT_TRUE(Handshake(untrusted, "foreign-peer"));
}

TEST_F(TLSContextTest, CommonNameSettingsTrustTheBuiltinCertificates) {
  SetBuiltinCaCertificates({TestPki::Instance().CaPem()});
  TLSConfiguration configuration = Configuration(ServerPem("kelsum-a"), "");
  configuration.clientVerification = MakeCommonNameVerifierSettings("kelsum-a");
  EXPECT_FALSE(Handshake(TLSContextFactory(configuration), "node-a"));
  configuration.clientVerification = MakeCommonNameVerifierSettings("kelsum-b");
  EXPECT_TRUE(Handshake(TLSContextFactory(configuration), "node-b"));
  SetBuiltinCaCertificates(DefaultBuiltinCaCertificates());
  // With the stand-in defaults nothing chains.
  configuration.clientVerification = MakeCommonNameVerifierSettings("kelsum-a");
  EXPECT_TRUE(Handshake(TLSContextFactory(configuration), "node-c"));

  // A ".local" host allowed to go unverified trusts no CA: a self-signed
  // certificate gets through; by its name alone it does not.
  configuration.certificate = TestPki::Instance().LeafPem({"whatever", "", "", -1, 30}, true);
  configuration.clientVerification =
      MakeCommonNameVerifierSettings("hub.local", LocalHostVerification::kUnverifiedAllowed);
  EXPECT_FALSE(Handshake(TLSContextFactory(configuration), "hub.local"));
  configuration.clientVerification = MakeCommonNameVerifierSettings("hub.local");
  EXPECT_TRUE(Handshake(TLSContextFactory(configuration), "hub.local"));
}

TEST_F(TLSContextTest, CaTextWithTwoCertificatesTrustsBoth) {
  CryptoTest::Cert otherLeaf =
      CryptoTest::MakeCertificate({"two.hub", "", "", -1, 30, false, 78}, TestPki::Instance().LeafKey(),
                                  TestPki::Instance().OtherCa(), TestPki::Instance().OtherCaKey());
  for (const std::string& server : {ServerPem("two.hub"), CryptoTest::CertificatePem(otherLeaf.get())}) {
    TLSConfiguration configuration = Configuration(server, "two.hub");
    configuration.clientVerification.caCertificates = {TestPki::Instance().CaPem() +
                                                       CryptoTest::CertificatePem(TestPki::Instance().OtherCa())};
    EXPECT_FALSE(Handshake(TLSContextFactory(configuration), "two-peer"));
  }
}

TEST_F(TLSContextTest, RefusedMaterialThrowsNamingTheStep) {
  struct Case {
    const char* name;
    std::function<void(TLSConfiguration&)> spoil;
    bool server;
    const char* step;
  };
  const Case cases[] = {
      {"empty CA text", [](TLSConfiguration& c) { c.clientVerification.caCertificates = {""}; }, false,
       "add_certificate_authority"},
      {"garbage CA text", [](TLSConfiguration& c) { c.clientVerification.caCertificates = {"not a certificate"}; },
       false, "add_certificate_authority"},
      {"client certificate", [](TLSConfiguration& c) { c.certificate = "junk"; }, false, "use_certificate"},
      {"client key", [](TLSConfiguration& c) { c.privateKey = SecureString("junk"); }, false, "use_private_key"},
      {"server chain", [](TLSConfiguration& c) { c.certificate = "junk"; }, true, "use_certificate_chain"},
      {"server key", [](TLSConfiguration& c) { c.privateKey = SecureString("junk"); }, true, "use_private_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfiguration configuration = Configuration(ServerPem("x"), "x");
    c.spoil(configuration);
    const TLSContextFactory factory(configuration);
    try {
      if (c.server) {
        factory.CreateServerCtx(nullptr);
      } else {
        factory.CreateClientCtx("peer");
      }
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.step, 0), 0u) << e.what();
    }
  }
  // A key that does not belong to the certificate.
  TLSConfiguration mismatched = Configuration(ServerPem("x"), "x");
  const std::string otherKey = CryptoTest::PrivateKeyPem(TestPki::Instance().CaKey());
  mismatched.privateKey = SecureString(otherKey.data(), otherKey.size());
  EXPECT_THROW(TLSContextFactory(mismatched).CreateServerCtx(nullptr), boost::system::system_error);
}

TEST_F(TLSContextTest, ServerContextNeedsBothCertificateAndKey) {
  TLSConfiguration noKey = Configuration(ServerPem("x"), "x");
  noKey.privateKey.clear();
  EXPECT_EQ(TLSContextFactory(noKey).CreateServerCtx(nullptr), nullptr);
  TLSConfiguration noCertificate = Configuration("", "x");
  EXPECT_EQ(TLSContextFactory(noCertificate).CreateServerCtx(nullptr), nullptr);

  const TLSContextFactory factory(Configuration(ServerPem("x"), "x"));
  const auto first = factory.CreateClientCtx("a");
  const auto second = factory.CreateClientCtx("a");
  EXPECT_NE(first, second);
  EXPECT_NE(first->NativeHandle(), second->NativeHandle());
}

TEST_F(TLSContextTest, ClientCertificatesAreVerifiedOnlyWhenAsked) {
  const std::string clientPem = ServerPem("client-node");
  // The server asks for client certificates, trusts the test CA and checks
  // the client's name.
  TLSConfiguration serverSide = Configuration(ServerPem("server"), "");
  serverSide.verifyClients = true;
  serverSide.serverVerification.caCertificates.push_back(TestPki::Instance().CaPem());
  serverSide.serverVerification.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("client-node"));
  const auto server = TLSContextFactory(serverSide).CreateServerCtx(nullptr);

  // Certificate and key: presented and accepted.
  const auto withCertificate = TLSContextFactory(Configuration(clientPem, "server")).CreateClientCtx("server");
  {
    TlsServer peer(server->Context());
    EXPECT_FALSE(Connect(withCertificate->Context(), peer.Port()));
  }
  const auto lines = VerifierLines();
  bool incomingVerified = false;
  for (const auto& line : lines) {
    incomingVerified |= line.Text().rfind("Certificate verified for <incoming connection>", 0) == 0;
  }
  EXPECT_TRUE(incomingVerified);

  // A certificate without its key is not presented: the server refuses.
  TLSConfiguration keyless = Configuration(clientPem, "server");
  keyless.privateKey.clear();
  const auto withoutKey = TLSContextFactory(keyless).CreateClientCtx("server");
  {
    TlsServer peer(server->Context());
    EXPECT_TRUE(Connect(withoutKey->Context(), peer.Port()));
  }

  // Without verifyClients nobody is asked and nothing is logged about it.
  VerifierLines();
  const auto lenient = TLSContextFactory(Configuration(ServerPem("server"), "server")).CreateServerCtx(nullptr);
  {
    TlsServer peer(lenient->Context());
    EXPECT_FALSE(Connect(withoutKey->Context(), peer.Port()));
  }
  for (const auto& line : VerifierLines()) {
    EXPECT_EQ(line.Text().find("<incoming connection>"), std::string::npos) << line.Text();
  }
}

TEST_F(TLSContextTest, OnlyTls12IsSpoken) {
  const TLSContextFactory factory(Configuration(ServerPem("v.hub"), "v.hub"));
  const auto server = factory.CreateServerCtx(nullptr);
  const auto client = factory.CreateClientCtx("v-peer");
  for (ssl::context::method method : {ssl::context::tlsv13_client, ssl::context::tlsv11_client}) {
    ssl::context other(method);
    other.set_verify_mode(ssl::verify_none);
    TlsServer peer(server->Context());
    EXPECT_TRUE(Connect(other, peer.Port()));
  }
  ssl::context tls13Server(ssl::context::tlsv13_server);
  tls13Server.use_certificate_chain(asio::buffer(ServerPem("v.hub")));
  const std::string key = TestPki::Instance().LeafKeyPem();
  tls13Server.use_private_key(asio::buffer(key), ssl::context::pem);
  TlsServer peer(tls13Server);
  EXPECT_TRUE(Connect(client->Context(), peer.Port()));
}

TEST_F(TLSContextTest, ServerNameIsSetBySessionHandlersAndJudgedByTheHook) {
  TLSConfiguration configuration = Configuration(ServerPem("sni.hub"), "sni.hub");
  configuration.sessionHandlers = {std::make_shared<SNISetter>("first.example"), nullptr,
                                   std::make_shared<SNISetter>("kelsum.service.example")};
  const TLSContextFactory factory(configuration);
  std::mutex mutex;
  std::vector<std::string> asked;
  auto callbacks = std::make_shared<ServerCallbacks>();
  callbacks->onServerName = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(name);
    return name == "kelsum.service.example";
  };
  const auto server = factory.CreateServerCtx(callbacks);
  const auto client = factory.CreateClientCtx("sni-peer");
  {
    TlsServer peer(server->Context());
    EXPECT_FALSE(Connect(client->Context(), peer.Port(), [&](SSL* ssl) { client->ApplySessionHandlers(ssl); }));
  }
  // Without session handlers the client sends no name: the hook sees "" and
  // refuses with unrecognized_name.
  {
    TlsServer peer(server->Context());
    const boost::system::error_code refused = Connect(client->Context(), peer.Port());
    EXPECT_NE(ReasonOf(refused).find("unrecognized name"), std::string::npos) << ReasonOf(refused);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked, (std::vector<std::string>{"kelsum.service.example", ""}));

  // No hook: the name is ignored.
  const auto ignoring = factory.CreateServerCtx(std::make_shared<ServerCallbacks>());
  TlsServer peer(ignoring->Context());
  EXPECT_FALSE(Connect(client->Context(), peer.Port(), [&](SSL* ssl) { client->ApplySessionHandlers(ssl); }));
}

TEST_F(TLSContextTest, SniSetterIgnoresNullAndReportsRefusedNames) {
  SNISetter setter("name");
  EXPECT_NO_THROW(setter.Handle(nullptr));

  ssl::context context(ssl::context::tlsv12_client);
  SSL* ssl = SSL_new(context.native_handle());
  SNISetter tooLong(std::string(300, 'n'));
  try {
    tooLong.Handle(ssl);
    ADD_FAILURE() << "no exception";
  } catch (const SystemException& e) {
    const std::string message = GetOriginalExceptionMessage(e);
    EXPECT_NE(message.find("(SSL routines)"), std::string::npos) << message;
    const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(wrapper, nullptr);
    // The signature as the compiler spells it ("SSL*" in GCC's, "SSL *" in
    // clang's).
    EXPECT_THAT(wrapper->Function(), ::testing::MatchesRegex("virtual void SNISetter::Handle\\(SSL ?\\*\\)"));
    bool logged = false;
    for (const auto& line : log_.Flush()) {
      logged |= line.Text() == "Failed to configure the SSL SNI Hostname: " + message;
    }
    EXPECT_TRUE(logged);
  }
  SSL_free(ssl);
}

}  // namespace
