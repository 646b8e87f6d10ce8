// The client's request-headers actor over the real server session, whose
// kelsum token comes from the identity service's stand-in, and requests
// prepared from it through the fetcher to an HTTPS peer of the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "HttpsWebServicePeer.h"
#include "KelsumLoginStandIn.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Session/ServerSessionActor.h"
#include "ThrownBy.h"
#include "WebService/ClientWebServiceHeaders.h"
#include "WebService/WebServiceFetcher.h"

namespace {

using namespace std::chrono_literals;
using test_support::KelsumLoginDesk;
using test_support::KelsumLoginStandIn;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kPrincipal[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

// Sends one request on behalf of the session.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual void Send(const std::string& path) = 0;
};

// Prepares each request as the client's callers on behalf of the session
// do: await the token, then the certificate, then fetch with both.
class SessionRequester : public CallableActor<Requester> {
 public:
  SessionRequester(ActorRef headers, ActorRef fetcher)
      : headers_(std::move(headers)), fetcher_(std::move(fetcher)) {}

  void Send(const std::string& path) override {
    FetchParams params;
    params.method = "GET";
    params.path = path;
    params.token = AwaitCall(*this, GetCurrentPriority(), headers_, &WebServiceHeaders::GetToken);
    if (std::optional<std::string> certificate =
            AwaitCall(*this, GetCurrentPriority(), headers_, &WebServiceHeaders::GetExtraHeader)) {
      params.certificate = std::move(certificate);
    }
    AwaitCall(*this, GetCurrentPriority(), fetcher_, &WebServiceFetcherBase::Fetch, params);
  }

 private:
  ActorRef headers_;
  ActorRef fetcher_;
};

class ClientWebServiceHeadersTest : public ::testing::Test {
 protected:
  ClientWebServiceHeadersTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    Poco::Net::Context::Ptr context = HttpsWebServicePeer::ClientContext(peer_.CaFile());
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);

    auto desk = desk_;
    loginControl_ = Create("IdServiceStandIn", [desk] { return new KelsumLoginStandIn(desk); });
    ActorRef loginControl = loginControl_;
    session_ = Create("ServerSession", [loginControl] {
      return new ServerSessionActor(nullptr, kKelsum, ActorRefWeak(), ActorRef(), ActorRef(), loginControl);
    });
    ActorRef session = session_;
    headers_ =
        Create(ClientWebServiceHeaders::kActorName, [session] { return CreateClientWebServiceHeaders(session); });
    const std::string address = peer_.Url();
    ActorRef fetcher = Create("WebServiceFetcher", [address] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
    });
    ActorRef headers = headers_;
    requester_ = Create("Requester", [headers, fetcher] { return new SessionRequester(headers, fetcher); });
  }

  ~ClientWebServiceHeadersTest() override { system_.Stop(30s); }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, std::move(builder));
  }

  // The identity service logged in, as the session's web-service login
  // leaves it.
  void LogIn() {
    Auth::CryptoCredentials credentials;
    credentials.kelsumId = kKelsum;
    credentials.token = "workspace-access-token";
    CallExternal(0, loginControl_, &Auth::KelsumLoginControl::LoginWithCredentials, credentials);
  }

  SecureString Token() { return CallExternal(0, headers_, &WebServiceHeaders::GetToken); }

  HttpsWebServicePeer peer_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<KelsumLoginDesk> desk_ = std::make_shared<KelsumLoginDesk>(clock_, kPrincipal);
  ActorSystem system_;
  ActorRef loginControl_;
  ActorRef session_;
  ActorRef headers_;
  ActorRef requester_;
};

TEST_F(ClientWebServiceHeadersTest, EachRequestCarriesTheSessionsCurrentTokenAndNoCertificate) {
  LogCapture root("");
  LogIn();
  const std::string first = Text(desk_->Current());
  CallExternal(0, requester_, &Requester::Send, std::string("me"));
  CallExternal(0, requester_, &Requester::Send, std::string("me"));
  const SecureString renewed = desk_->Renew();
  ASSERT_NE(Text(renewed), first);
  CallExternal(0, requester_, &Requester::Send, std::string("me"));

  const std::vector<HttpsWebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> expected[] = {
      {"Bearer " + first}, {"Bearer " + first}, {"Bearer " + Text(renewed)}};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].uri, "/me");
    EXPECT_EQ(requests[i].Values("Authorization"), expected[i]) << "request " << i;
    EXPECT_TRUE(requests[i].Values("X-Certificate").empty()) << "request " << i;
  }
  EXPECT_EQ(desk_->asks.Size(), 3u) << "the session is asked anew for every request";
  EXPECT_EQ(CallExternal(0, headers_, &WebServiceHeaders::GetExtraHeader), std::nullopt);

  for (const auto& [priority, line] : root.Lines()) {
    for (const std::string& token : {first, Text(renewed)}) {
      EXPECT_EQ(line.find(token), std::string::npos) << "a token in: " << line;
    }
  }
}

TEST_F(ClientWebServiceHeadersTest, AnEmptyTokenIsReturnedAsItIsAndTheSessionsFailuresReachTheCaller) {
  EXPECT_EQ(WrappedMessageOf<InvalidSessionException>([&] { Token(); }), "No active session")
      << "before the identity service logged in";
  LogIn();
  desk_->HandOut(SecureString());
  EXPECT_EQ(Text(Token()), "");
  desk_->HandOut(SecureString("kelsum-token-2"));
  EXPECT_EQ(Text(Token()), "kelsum-token-2");

  system_.StopActor(session_, 30s);
  EXPECT_THROW(Token(), ActorStoppedException);
  EXPECT_EQ(CallExternal(0, headers_, &WebServiceHeaders::GetExtraHeader), std::nullopt)
      << "the headers actor keeps running";
  EXPECT_THROW(CallExternal(0, requester_, &Requester::Send, std::string("me")), ActorStoppedException);
  EXPECT_TRUE(peer_.Requests().empty()) << "a request without its token is not sent";
}

}  // namespace
