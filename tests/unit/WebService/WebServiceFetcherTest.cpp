// The fetcher against a real peer on 127.0.0.1: what it sends and how each
// kind of answer comes back.
#include "WebService/WebServiceFetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "WebServicePeer.h"

namespace {

class WebServiceFetcherTest : public ::testing::Test {
 protected:
  WebServiceFetcherTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  ~WebServiceFetcherTest() override { system_.Stop(std::chrono::seconds(30)); }

  ActorRef Start(const std::string& address, int64_t timeoutMs = 5000) {
    return system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcher",
                                 [=] { return new WebServiceFetcher(address, timeoutMs); });
  }

  static FetchParams Post(std::optional<std::string> token = {}, std::optional<std::string> certificate = {}) {
    FetchParams params;
    params.method = "POST";
    params.path = "telemetry/events";
    params.token = std::move(token);
    params.certificate = std::move(certificate);
    params.body = R"({"events":[]})";
    return params;
  }

  WebServicePeer peer_;
  ActorSystem system_;
};

TEST_F(WebServiceFetcherTest, SendsThePathUnderTheBaseAddressWithTokenCertificateAndBody) {
  ActorRef fetcher = Start(peer_.Address() + "/v1/");
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post(std::string("t-1"), std::string("c-1")));
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post());
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/v1/telemetry/events");
  EXPECT_EQ(requests[0].authorization, "Bearer t-1");
  EXPECT_EQ(requests[0].certificate, "c-1");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(requests[0].body, R"({"events":[]})");
  EXPECT_EQ(requests[1].authorization, "") << "no token, no header";
  EXPECT_EQ(requests[1].certificate, "");
}

TEST_F(WebServiceFetcherTest, AnswersOutside2xxBecomeTheirExceptions) {
  ActorRef fetcher = Start(peer_.Address());
  struct Case {
    int status;
    const char* kind;
  };
  const std::vector<Case> cases = {{200, "ok"},       {204, "ok"},       {401, "unauthorized"}, {404, "not found"},
                                   {400, "http 400"}, {500, "http 500"}, {503, "http 503"}};
  int status = 0;
  peer_.SetScript([&](int, const std::string&) { return status; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    std::string kind = "ok";
    try {
      CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post());
    } catch (const UnauthorizedException&) {
      kind = "unauthorized";
    } catch (const ResourceNotFoundException&) {
      kind = "not found";
    } catch (const HttpErrorException& error) {
      kind = "http " + std::to_string(error.StatusCode());
    }
    EXPECT_EQ(kind, c.kind);
  }
}

TEST_F(WebServiceFetcherTest, NoAddressNoAnswerAndNoListenerAreClearFailures) {
  ActorRef fetcher = Start("", 200);
  try {
    CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post());
    ADD_FAILURE() << "sent without an address";
  } catch (const WebServiceNotAvailableException& error) {
    EXPECT_EQ(
        std::string(GetExceptionMessage(error)).rfind("Unable to fetch from web service as uri is unavailable", 0),
        0u);
  }
  EXPECT_TRUE(peer_.Requests().empty());

  // A peer that never answers: the time-out ends the call.
  peer_.SetScript([](int, const std::string&) { return WebServicePeer::kNoAnswer; });
  CallExternal(0, fetcher, &WebServiceFetcherBase::SetBaseAddress, peer_.Address());
  EXPECT_EQ(CallExternal(0, fetcher, &WebServiceFetcherBase::GetBaseAddress), peer_.Address());
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post()), IoException);
  EXPECT_EQ(peer_.Requests().size(), 1u);

  // Nobody listens on the port of a closed socket.
  uint16_t closedPort = 0;
  {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    closedPort = socket.address().port();
  }
  CallExternal(0, fetcher, &WebServiceFetcherBase::SetBaseAddress, "http://127.0.0.1:" + std::to_string(closedPort));
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post()), IoException);
}

}  // namespace
