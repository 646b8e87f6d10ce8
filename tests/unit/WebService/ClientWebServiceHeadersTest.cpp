// The client's request-headers actor over the real server session, whose
// kelsum token comes from the identity service logged in at the web service
// for tests, and requests prepared from it through the fetcher to an HTTPS
// peer of the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "HttpsWebServicePeer.h"
#include "IdentityLoginChain.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Session/ServerSessionActor.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "WebService/ClientWebServiceHeaders.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using test_support::IdentityLoginChain;

// Within the identity service's renewal margin of a token's hour.
constexpr auto kNearExpiry = std::chrono::seconds(3600 - 300);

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
    // The web service's CA, which the chain makes the process trust, issued
    // the peer's certificate too.
    chain_.Start(system_);
    ActorRef loginControl = chain_.IdService();
    session_ = Create("ServerSession", [loginControl, kelsum = chain_.KelsumId()] {
      return new ServerSessionActor(nullptr, kelsum, ActorRefWeak(), ActorRef(), ActorRef(), loginControl);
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

  ~ClientWebServiceHeadersTest() override {
    chain_.Stop();
    system_.Stop(test_support::kDeadline);
  }

  template <typename Builder>
  ActorRef Create(const std::string& name, Builder builder) {
    return system_.CreateActorOf(system_.GetDispatcher(), name, std::move(builder));
  }

  // The identity service logged in, as the session's web-service login
  // leaves it.
  void LogIn() {
    CallExternal(0, chain_.IdService(), &Auth::KelsumLoginControl::LoginWithCredentials, chain_.Credentials());
  }

  // The identity service's next renewal, near the token's expiry, brings
  // `token` as the web service's answer: one the service would never issue.
  void RenewTo(const std::string& token) {
    service_.AnswerNext(TestWeb::Route::kKelsumRefresh, 200, IdentityLoginChain::TokensAnswer(token));
    clock_->Advance(kNearExpiry);
  }

  SecureString Token() { return CallExternal(0, headers_, &WebServiceHeaders::GetToken); }

  HttpsWebServicePeer peer_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestWeb::WebService service_{TestWeb::Options{clock_}};
  IdentityLoginChain chain_{service_, clock_};
  ActorSystem system_;
  ActorRef session_;
  ActorRef headers_;
  ActorRef requester_;
};

TEST_F(ClientWebServiceHeadersTest, EachRequestCarriesTheSessionsCurrentTokenAndNoCertificate) {
  LogCapture root("");
  LogIn();
  const std::string first = chain_.KelsumToken();
  CallExternal(0, requester_, &Requester::Send, std::string("me"));
  CallExternal(0, requester_, &Requester::Send, std::string("me"));
  // Near its expiry the identity service renews the token at the next
  // request's ask.
  clock_->Advance(kNearExpiry);
  CallExternal(0, requester_, &Requester::Send, std::string("me"));
  const std::string renewed = chain_.KelsumToken();
  ASSERT_NE(renewed, first);
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 1u);

  const std::vector<HttpsWebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::string> expected[] = {{"Bearer " + first}, {"Bearer " + first}, {"Bearer " + renewed}};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].uri, "/me");
    EXPECT_EQ(requests[i].Values("Authorization"), expected[i]) << "request " << i;
    EXPECT_TRUE(requests[i].Values("X-Certificate").empty()) << "request " << i;
  }
  // The third request carries the renewed token: the session is asked anew
  // for every request.
  EXPECT_EQ(CallExternal(0, headers_, &WebServiceHeaders::GetExtraHeader), std::nullopt);

  for (const auto& [priority, line] : root.Lines()) {
    for (const std::string& token : {first, renewed}) {
      EXPECT_EQ(line.find(token), std::string::npos) << "a token in: " << line;
    }
  }
}

TEST_F(ClientWebServiceHeadersTest, AnEmptyTokenIsReturnedAsItIsAndTheSessionsFailuresReachTheCaller) {
  EXPECT_EQ(WrappedMessageOf<InvalidSessionException>([&] { Token(); }), "No active session")
      << "before the identity service logged in";
  LogIn();
  RenewTo("");
  EXPECT_EQ(Text(Token()), "");
  RenewTo("kelsum-token-2");
  EXPECT_EQ(Text(Token()), "kelsum-token-2");
  EXPECT_EQ(service_.Count(TestWeb::Route::kKelsumRefresh), 2u);

  system_.StopActor(session_, test_support::kDeadline);
  EXPECT_THROW(Token(), ActorStoppedException);
  EXPECT_EQ(CallExternal(0, headers_, &WebServiceHeaders::GetExtraHeader), std::nullopt)
      << "the headers actor keeps running";
  EXPECT_THROW(CallExternal(0, requester_, &Requester::Send, std::string("me")), ActorStoppedException);
  EXPECT_TRUE(peer_.Requests().empty()) << "a request without its token is not sent";
}

}  // namespace
