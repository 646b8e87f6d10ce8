// The transports' trust anchors taken from the process's configuration: a
// TLS connection over 127.0.0.1 verifies through a CA that only the setting
// names, and a bad setting changes nothing.
#include "ConfigManager/CaCertificatesSetting.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <Poco/AutoPtr.h>
#include <Poco/Util/JSONConfiguration.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Crypto/CertificateVerifier.h"
#include "Crypto/TLSContext.h"
#include "TestCertificates.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using CryptoTest::TestPki;

// Neither side may hang the test when the other misbehaves.
void LimitBlocking(tcp::socket& socket) {
  timeval timeout{5, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// One TLS connection on 127.0.0.1 between a server presenting a certificate
// for "kelsum-a" issued by the test CA and a client whose trust comes from the
// list in force; the client's outcome (none when it verified and read the
// server's greeting).
boost::system::error_code ConnectToTestPeer() {
  TLSConfiguration configuration;
  configuration.clientVerification = MakeCommonNameVerifierSettings("kelsum-a");
  configuration.certificate = TestPki::Instance().LeafPem({"kelsum-a", "Orvik", "", -1, 30});
  const std::string key = TestPki::Instance().LeafKeyPem();
  configuration.privateKey = SecureString(key.data(), key.size());
  const TLSContextFactory factory(configuration);
  const std::shared_ptr<TLSContext> server = factory.CreateServerCtx(nullptr);
  const std::shared_ptr<TLSContext> client = factory.CreateClientCtx("kelsum-a");

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread peer([&] {
    tcp::socket socket(io);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) {
      return;
    }
    LimitBlocking(socket);
    ssl::stream<tcp::socket> stream(std::move(socket), server->Context());
    stream.handshake(ssl::stream_base::server, error);
    if (!error) {
      asio::write(stream, asio::buffer("pong", 4), error);
    }
  });
  ssl::stream<tcp::socket> stream(io, client->Context());
  boost::system::error_code error;
  stream.lowest_layer().connect(acceptor.local_endpoint(), error);
  if (!error) {
    LimitBlocking(stream.next_layer());
    client->ApplySessionHandlers(stream.native_handle());
    stream.handshake(ssl::stream_base::client, error);
  }
  if (!error) {
    char reply[4];
    asio::read(stream, asio::buffer(reply), error);
  }
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  peer.join();
  return error;
}

class CaCertificatesSettingTest : public ::testing::Test {
 protected:
  CaCertificatesSettingTest() { config_->addWriteable(dictionary_, 0); }
  ~CaCertificatesSettingTest() override { SetBuiltinCaCertificates(DefaultBuiltinCaCertificates()); }

  // The configuration file layer, from JSON text.
  void AddFileLayer(const std::string& json) {
    std::istringstream text(json);
    config_->addWriteable(new Poco::Util::JSONConfiguration(text), -500);
  }

  static std::string JsonString(const std::string& text) {
    std::string escaped;
    for (char c : text) {
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return "\"" + escaped + "\"";
  }

  Poco::AutoPtr<Poco::Util::LayeredConfiguration> config_ = new Poco::Util::LayeredConfiguration();
  Poco::AutoPtr<Poco::Util::MapConfiguration> dictionary_ = new Poco::Util::MapConfiguration();
};

TEST_F(CaCertificatesSettingTest, PeerVerifiesThroughTheCaOfTheConfigurationFile) {
  EXPECT_TRUE(ConnectToTestPeer()) << "the compiled-in list trusts no test peer";
  const std::string other = CryptoTest::CertificatePem(TestPki::Instance().OtherCa());
  AddFileLayer("{\"tlsCaCertificates\": [" + JsonString(other) + ", " + JsonString(TestPki::Instance().CaPem()) +
               "]}");
  ASSERT_TRUE(ApplyCaCertificatesSetting(*config_));
  EXPECT_EQ(GetBuiltinCaCertificates()->size(), 2u);
  EXPECT_FALSE(ConnectToTestPeer());
}

TEST_F(CaCertificatesSettingTest, OneTextMayHoldSeveralCertificates) {
  dictionary_->setString("tlsCaCertificates",
                         CryptoTest::CertificatePem(TestPki::Instance().OtherCa()) + TestPki::Instance().CaPem());
  ASSERT_TRUE(ApplyCaCertificatesSetting(*config_));
  EXPECT_EQ(GetBuiltinCaCertificates()->size(), 2u);
  EXPECT_FALSE(ConnectToTestPeer());
}

TEST_F(CaCertificatesSettingTest, AbsentSettingKeepsTheListInForce) {
  EXPECT_FALSE(ApplyCaCertificatesSetting(*config_));
  EXPECT_EQ(*GetBuiltinCaCertificates(), DefaultBuiltinCaCertificates());
}

TEST_F(CaCertificatesSettingTest, BadSettingIsRefusedAndChangesNothing) {
  const std::string ca = TestPki::Instance().CaPem();
  const std::string cut = ca.substr(0, ca.size() / 2);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  for (const std::string& value : {std::string(), std::string("no certificate here"), cut, ca + damaged}) {
    SCOPED_TRACE(value);
    dictionary_->setString("tlsCaCertificates", value);
    EXPECT_THROW(ApplyCaCertificatesSetting(*config_), InvalidArgumentException);
    EXPECT_EQ(*GetBuiltinCaCertificates(), DefaultBuiltinCaCertificates());
  }
}

}  // namespace
