#include "Crypto/CertificateVerifier.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Logger.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Crypto/Certificate.h"
#include "TestCertificates.h"
#include "LogCapture.h"

namespace {

using CryptoTest::CertSpec;
using CryptoTest::TestPki;

// A real store context standing where OpenSSL's handshake would call back:
// the peer certificate (or none) and the current error code.
class StoreContext {
 public:
  StoreContext(X509* peer, int error) : store_(X509_STORE_new()), ctx_(X509_STORE_CTX_new()) {
    X509_STORE_CTX_init(ctx_, store_, peer, nullptr);
    X509_STORE_CTX_set_error(ctx_, error);
  }
  ~StoreContext() {
    X509_STORE_CTX_free(ctx_);
    X509_STORE_free(store_);
  }
  x509_store_ctx_st* Get() const { return ctx_; }

 private:
  X509_STORE* store_;
  X509_STORE_CTX* ctx_;
};

class ThrowingHandler : public VerifyHandler {
 public:
  explicit ThrowingHandler(bool wrapped = false) : wrapped_(wrapped) {}
  bool Verify(const Certificate&) const override {
    if (wrapped_) {
      ORVIK_THROW(InternalErrorException("handler inconsistent"));
    }
    throw std::runtime_error("handler broke");
  }
  std::string Description() const override { return "Throws"; }

 private:
  bool wrapped_;
};

class CertificateVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poco::Logger::get("SSLVerify").setLevel(8);
    log_.Flush();
    log_.Clear();
  }

  // Lines of the verifier logger written since the last call.
  std::vector<CapturedLog::Line> Lines() {
    std::vector<CapturedLog::Line> lines;
    for (CapturedLog::Line& line : log_.Flush()) {
      if (line.source == "SSLVerify") {
        lines.push_back(std::move(line));
      }
    }
    log_.Clear();
    return lines;
  }

  // A peer name unique to the running test, so that lines of other tests in
  // the process-wide recent-line filter never hide this test's lines.
  static std::string Peer(const std::string& suffix = "") {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
  }

  static VerifierSettings WithCa() {
    VerifierSettings settings;
    settings.caCertificates.push_back(TestPki::Instance().CaPem());
    return settings;
  }

  CapturedLog& log_ = CapturedLog::Instance();
};

TEST_F(CertificateVerifierTest, ChecksThePeerCertificateAtEveryDepthAndLogsOnce) {
  VerifierSettings settings = WithCa();
  settings.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("node-1.hub"));
  const CertificateVerifier verifier("SSLVerify", Peer(), settings);
  CryptoTest::Cert peer = TestPki::Instance().Leaf({"Node-1.HUB", "Orvik", "", -1, 30});
  const StoreContext rootCall(peer.get(), 0);
  const StoreContext peerCall(peer.get(), 0);
  EXPECT_TRUE(verifier.Verify(rootCall.Get(), true));
  EXPECT_TRUE(verifier.Verify(peerCall.Get(), true));

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  const std::unique_ptr<Certificate> wrapped = Certificate::FromRaw(peer.get());
  const MemRange serial = wrapped->Serial();
  ASSERT_EQ(serial.Size(), 1u);
  char serialHex[3];
  std::snprintf(serialHex, sizeof(serialHex), "%02x", static_cast<unsigned char>(serial.Data()[0]));
  EXPECT_EQ(lines[0].Text(), "Certificate verified for " + Peer() + " Subject=[O = Orvik, CN = Node-1.HUB] Serial=" +
                                 serialHex + " acceptEverything=0 acceptNoCertificate=0 preVerify: 0 ok");
}

TEST_F(CertificateVerifierTest, FailingHandlerRejectsWithItsDescriptionAndTheDump) {
  VerifierSettings settings;  // no CA: a self-signed peer is left to the handlers
  settings.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("expected.hub"));
  const CertificateVerifier verifier("SSLVerify", Peer(), settings);
  CryptoTest::Cert peer = TestPki::Instance().Leaf({"other.hub", "", "", -1, 30}, true);
  const StoreContext call(peer.get(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_FALSE(verifier.Verify(call.Get(), false));

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(
      lines[0].Text().rfind(
          "Failed: Verify that the common name matches expected.hub for " + Peer() + " Subject=[CN = other.hub]", 0),
      0u)
      << lines[0].Text();
  EXPECT_NE(lines[0].Text().find("preVerify: 18 self-signed certificate"), std::string::npos);
  EXPECT_NE(lines[1].Text().find("Certificate:"), std::string::npos);
  EXPECT_EQ(lines[2].Text().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(lines[1].priority, 3);
  EXPECT_EQ(lines[2].priority, 3);

  // The same self-signed peer with a matching name passes the handlers alone.
  VerifierSettings matching;
  matching.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("OTHER.hub"));
  EXPECT_TRUE(CertificateVerifier("SSLVerify", Peer("2"), matching).Verify(call.Get(), false));
}

TEST_F(CertificateVerifierTest, ChainErrorsAreToleratedOnlyWithoutTrustedCas) {
  CryptoTest::Cert peer = TestPki::Instance().Leaf({"peer", "", "", -1, 30});
  const CertificateVerifier withCa("SSLVerify", Peer(), WithCa());
  const CertificateVerifier withoutCa("SSLVerify", Peer("-noca"), VerifierSettings());
  for (int code : {18, 19, 20, 21}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(withoutCa.IsAcceptableChainError(code));
    EXPECT_FALSE(withCa.IsAcceptableChainError(code));
    const StoreContext call(peer.get(), code);
    EXPECT_TRUE(withoutCa.Verify(call.Get(), false));
    EXPECT_FALSE(withCa.Verify(call.Get(), false));
  }
  EXPECT_TRUE(withCa.IsAcceptableChainError(0));
  EXPECT_FALSE(withoutCa.IsAcceptableChainError(X509_V_ERR_CERT_HAS_EXPIRED));

  Lines();
  const StoreContext expired(peer.get(), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_FALSE(withoutCa.Verify(expired.Get(), false));
  // A fresh peer name: the loop above already wrote this decision for with_ca.
  const StoreContext untrusted(peer.get(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_FALSE(CertificateVerifier("SSLVerify", Peer("-ca"), WithCa()).Verify(untrusted.Get(), false));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].Text().rfind("Failing with a preverified error for " + Peer() + "-noca", 0), 0u);
  EXPECT_NE(lines[0].Text().find("preVerify: 10 certificate has expired"), std::string::npos);
  EXPECT_EQ(lines[3].Text().rfind("Failing with a preverified error for " + Peer() + "-ca ", 0), 0u);
  EXPECT_NE(lines[3].Text().find("preVerify: 20 unable to get local issuer certificate"), std::string::npos);
}

TEST_F(CertificateVerifierTest, AcceptEverythingSkipsEvenExpiredCertificates) {
  VerifierSettings settings = WithCa();
  settings.acceptEverything = true;
  settings.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("never"));
  const CertificateVerifier verifier("SSLVerify", Peer(), settings);
  CryptoTest::Cert peer = TestPki::Instance().Leaf({"old", "", "", -30, -1});
  const StoreContext call(peer.get(), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_TRUE(verifier.Verify(call.Get(), false));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text().rfind("Skipping verification for " + Peer(), 0), 0u);
  EXPECT_NE(lines[0].Text().find("acceptEverything=1"), std::string::npos);
  EXPECT_EQ(lines[0].priority, 6);
}

TEST_F(CertificateVerifierTest, MissingCertificateIsAcceptedOnlyWhenAllowed) {
  const StoreContext call(nullptr, 0);
  VerifierSettings allowed;
  allowed.acceptNoCertificate = true;
  EXPECT_TRUE(CertificateVerifier("SSLVerify", Peer(), allowed).Verify(call.Get(), false));
  EXPECT_FALSE(CertificateVerifier("SSLVerify", Peer(), VerifierSettings()).Verify(call.Get(), true));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text(),
            "No certificate for " + Peer() + " acceptEverything=0 acceptNoCertificate=1 preVerify: 0 ok");
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[1].Text(),
            "No certificate for " + Peer() + " acceptEverything=0 acceptNoCertificate=0 preVerify: 0 ok");
  EXPECT_EQ(lines[1].priority, 3);
}

TEST_F(CertificateVerifierTest, HandlerFailureIsLoggedAtFatalAndRejects) {
  VerifierSettings settings;
  settings.verifyHandlers.push_back(std::make_shared<ThrowingHandler>());
  const CertificateVerifier verifier("SSLVerify", Peer(), settings);
  CryptoTest::Cert peer = TestPki::Instance().Leaf({"peer", "", "", -1, 30});
  const StoreContext call(peer.get(), 0);
  EXPECT_FALSE(verifier.Verify(call.Get(), true));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 1);
  EXPECT_EQ(lines[0].Text(), "Exception thrown during verification callback for " + Peer() + ": *** handler broke");

  // A wrapped error is logged with its detailed, many-line text as one entry.
  VerifierSettings wrapped;
  wrapped.verifyHandlers.push_back(std::make_shared<ThrowingHandler>(true));
  EXPECT_FALSE(CertificateVerifier("SSLVerify", Peer("-w"), wrapped).Verify(call.Get(), true));
  const auto wrappedLines = Lines();
  ASSERT_EQ(wrappedLines.size(), 1u);
  EXPECT_EQ(
      wrappedLines[0].Text().rfind("Exception thrown during verification callback for " + Peer("-w") + ": *** ", 0),
      0u);
  EXPECT_NE(wrappedLines[0].Text().find("handler inconsistent"), std::string::npos);
  EXPECT_NE(wrappedLines[0].Text().find('\n'), std::string::npos);
}

TEST_F(CertificateVerifierTest, RecentLinesAreWrittenOnceUntilTenOthersFollow) {
  VerifierSettings settings;
  settings.acceptNoCertificate = true;
  const StoreContext call(nullptr, 0);
  auto verify = [&](int peer) {
    CertificateVerifier("SSLVerify", Peer("-" + std::to_string(peer)), settings).Verify(call.Get(), false);
  };
  verify(0);
  verify(0);  // a reconnection with the same decision
  EXPECT_EQ(Lines().size(), 1u);
  for (int peer = 1; peer <= 10; ++peer) {
    verify(peer);
  }
  verify(0);  // dropped from the ten most recent: written again
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[10].Text().find(Peer("-0") + " "), std::string::npos);
}

TEST(VerifyHandlerTest, CommonNameWildcardsAndLetterCase) {
  struct Case {
    const char* common_name;
    const char* expected;
    bool match;
  };
  const Case cases[] = {
      {"*.Hub", "a.hub", true},       {"*.Hub", "a.b.hub", true}, {"*.Hub", "hub", false},
      {"*", "anything.at.all", true}, {"Node-1", "NODE-1", true}, {"node-1", "node-12", false},
      {"a*b*c", "aXXbYYc", true},     {"a*b*c", "aXXbYY", false}, {"n+(1)", "n+(1)", true},
      {"n+(1)", "nn(1)", false},      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.common_name) + " / " + c.expected);
    CryptoTest::Cert cert = TestPki::Instance().Leaf({c.common_name, "", "", -1, 1});
    const std::unique_ptr<Certificate> wrapped = Certificate::FromRaw(cert.get());
    EXPECT_EQ(VerifyCommonName(c.expected).Verify(*wrapped), c.match);
  }
  EXPECT_EQ(VerifyCommonName("x.hub").Description(), "Verify that the common name matches x.hub");
}

TEST(VerifyHandlerTest, OrganisationAndHostname) {
  CryptoTest::Cert orvik = TestPki::Instance().Leaf({"h", "Or Vik\tLtd", "host.example", -1, 1});
  CryptoTest::Cert other = TestPki::Instance().Leaf({"h", "Orbit", "", -1, 1});
  CryptoTest::Cert none = TestPki::Instance().Leaf({"h", "", "", -1, 1});
  const VerifyOrvikCertificate isOrvik;
  EXPECT_TRUE(isOrvik.Verify(*Certificate::FromRaw(orvik.get())));
  EXPECT_FALSE(isOrvik.Verify(*Certificate::FromRaw(other.get())));
  EXPECT_FALSE(isOrvik.Verify(*Certificate::FromRaw(none.get())));
  EXPECT_EQ(isOrvik.Description(), "Verify that the certificate is generated by Orvik");

  EXPECT_TRUE(VerifyHostname("host.example").Verify(*Certificate::FromRaw(orvik.get())));
  EXPECT_FALSE(VerifyHostname("other.example").Verify(*Certificate::FromRaw(orvik.get())));
  EXPECT_EQ(VerifyHostname("host.example").Description(), "Verify that the hostname is host.example");
}

TEST(VerifierSettingsTest, LocalHostsTrustNoCaAndAcceptMissingCertificatesOnlyWhenAllowed) {
  const auto allowed = LocalHostVerification::kUnverifiedAllowed;
  for (const char* host : {"HUB.LOCAL", "hub.local", ".local"}) {
    SCOPED_TRACE(host);
    const VerifierSettings settings = MakeCommonNameVerifierSettings(host, allowed);
    EXPECT_TRUE(settings.acceptNoCertificate);
    EXPECT_FALSE(settings.acceptEverything);
    EXPECT_TRUE(settings.caCertificates.empty());
    EXPECT_TRUE(settings.verifyHandlers.empty());
    EXPECT_TRUE(MakeHostnameVerifierSettings(host, "hub", allowed).caCertificates.empty());
    // By name alone a ".local" host is checked like any other.
    const VerifierSettings byName = MakeCommonNameVerifierSettings(host);
    EXPECT_FALSE(byName.acceptNoCertificate);
    EXPECT_EQ(byName.caCertificates, *GetBuiltinCaCertificates());
    ASSERT_EQ(byName.verifyHandlers.size(), 1u);
    EXPECT_EQ(MakeHostnameVerifierSettings(host, "hub").caCertificates, *GetBuiltinCaCertificates());
  }
  for (const char* host : {"local", "x.localhost", "x.local.y"}) {
    SCOPED_TRACE(host);
    const VerifierSettings settings = MakeCommonNameVerifierSettings(host, allowed);
    EXPECT_FALSE(settings.acceptNoCertificate);
    EXPECT_EQ(settings.caCertificates, *GetBuiltinCaCertificates());
    ASSERT_EQ(settings.verifyHandlers.size(), 1u);
    EXPECT_EQ(settings.verifyHandlers[0]->Description(), std::string("Verify that the common name matches ") + host);
  }
  const VerifierSettings unnamed = MakeCommonNameVerifierSettings("");
  EXPECT_EQ(unnamed.caCertificates.size(), 3u);
  EXPECT_TRUE(unnamed.verifyHandlers.empty());
  const VerifierSettings hostname = MakeHostnameVerifierSettings("hub.example", "hub.expected");
  ASSERT_EQ(hostname.verifyHandlers.size(), 1u);
  EXPECT_EQ(hostname.verifyHandlers[0]->Description(), "Verify that the hostname is hub.expected");
  EXPECT_TRUE(MakeHostnameVerifierSettings("hub.example", "").verifyHandlers.empty());
}

TEST(BuiltinCaCertificatesTest, DefaultsAreThreeRootCasAndTheSettingReplacesThem) {
  const std::vector<std::string>& defaults = DefaultBuiltinCaCertificates();
  ASSERT_EQ(defaults.size(), 3u);
  for (const std::string& pem : defaults) {
    const std::unique_ptr<Certificate> ca = Certificate::Read(pem);
    EXPECT_EQ(ca->Version(), CertVersion::V3);
    EXPECT_TRUE(ca->Subject() == ca->Issuer());
    EXPECT_EQ(X509_check_ca(ca->Raw()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(ca->PublicKey()), 4096);
    EXPECT_EQ(X509_get_signature_nid(ca->Raw()), NID_sha256WithRSAEncryption);
    EXPECT_NO_THROW(ca->VerifySignature(ca->PublicKey()));
    const auto years = (ca->ValidTo() - ca->ValidFrom()).hours() / 24 / 365;
    EXPECT_EQ(years, 10);
  }
  EXPECT_EQ(*GetBuiltinCaCertificates(), defaults);

  SetBuiltinCaCertificates({TestPki::Instance().CaPem()});
  EXPECT_EQ(MakeCommonNameVerifierSettings("node").caCertificates,
            std::vector<std::string>{TestPki::Instance().CaPem()});
  EXPECT_THROW(SetBuiltinCaCertificates({}), InvalidArgumentException);
  SetBuiltinCaCertificates(defaults);
  EXPECT_EQ(*GetBuiltinCaCertificates(), defaults);
}

}  // namespace
