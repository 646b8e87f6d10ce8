// The web-service caller inside a resumable actor, over the real fetcher to a
// real peer on 127.0.0.1: what each request carries and what comes back.
#include "WebService/WebServiceCaller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Platform/Base64.h"
#include "WebService/WebServiceFetcher.h"
#include "WebService/WebServiceHeaders.h"
#include "WebServicePeer.h"
#include "TestDeadline.h"

namespace {

// Stands in for the headers actor with answers fixed at construction. The token goes through
// c_str(), so it would end at an embedded NUL, and an unset certificate means no extra header.
class TestHeaders : public CallableActor<WebServiceHeaders> {
 public:
  TestHeaders(std::string token, std::optional<std::string> certificate)
      : token_(std::move(token)), certificate_(std::move(certificate)) {}
  SecureString GetToken() override { return SecureString(token_.c_str()); }
  std::optional<std::string> GetExtraHeader() const override { return certificate_; }

 private:
  std::string token_;
  std::optional<std::string> certificate_;
};

// Compares names exactly, letter case included, and returns the first match. The marker for a
// missing header keeps it apart from one that came with an empty value.
std::string HeaderOf(const WebServicePeer::Request& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) {
      return value;
    }
  }
  return "(absent)";
}

class WebServiceCallerTest : public callable_test::SystemFixture {
 protected:
  // Starts a headers actor and a fetcher and joins them in a caller. An unset `given` means the
  // peer's address with "/api", while an empty string counts as given and leaves the fetcher
  // without an address, because value_or() replaces nothing but nullopt.
  WebServiceCaller Caller(const std::string& token, std::optional<std::string> certificate = {},
                          std::optional<std::string> given = std::nullopt) {
    const std::string address = given.value_or(peer_.Address() + "/api");
    // The counter goes up here and is reused for the fetcher below, so the first pair is Headers1
    // and Fetcher1 and a second caller in the same test gets new names.
    const ActorRef headers = system_.CreateActorOf(system_.GetDispatcher(), "Headers" + std::to_string(++made_),
                                                   [=] { return new TestHeaders(token, certificate); });
    const ActorRef fetcher = system_.CreateActorOf(system_.GetDispatcher(), "Fetcher" + std::to_string(made_), [=] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
    });
    // Remembers the headers actor of the latest caller, which the readiness test calls or stops
    // directly. The next call of Caller() replaces it.
    headers_ = headers;
    return WebServiceCaller(headers, fetcher);
  }

  WebServicePeer peer_;
  ActorRef headers_;
  int made_ = 0;
};

TEST_F(WebServiceCallerTest, FetchParamsCarryTheTokenAlwaysTheBodyAndCertificateOnlyWhenGiven) {
  struct Case {
    std::string token;
    std::optional<std::string> certificate;
    std::optional<std::string> body;
  };
  // The second row pairs an empty token with a body that is set but empty: both have to come out
  // as present values. The third row sets everything.
  const std::vector<Case> cases = {
      {"tok-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::string()},
      {"tok-2", std::string("CERT"), std::string(R"({"a":"b"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + (c.certificate ? " with a certificate" : ""));
    const WebServiceCaller caller = Caller(c.token, c.certificate);
    FetchParams params;
    // The token belongs to another actor, so the parameters are made within an actor's call and
    // handed out through the captured variable.
    RunInActor([&] { params = caller.MakeFetchParams("PUT", "some/path", c.body); });
    EXPECT_EQ(params.method, "PUT");
    EXPECT_EQ(params.path, "some/path");
    // An assertion rather than an expectation, since the next line dereferences the optional.
    ASSERT_TRUE(params.token.has_value()) << "present also when empty";
    EXPECT_EQ(std::string(params.token->c_str()), c.token);
    // Compares the optionals themselves, so std::string() and std::nullopt differ here although
    // both hold no characters.
    EXPECT_EQ(params.body, c.body) << "an empty body is not the same as none";
    EXPECT_EQ(params.certificate, c.certificate);
    EXPECT_FALSE(params.queryParameters.has_value());
    EXPECT_FALSE(params.errorMessage.has_value());
  }
}

TEST_F(WebServiceCallerTest, PostsAndGetsGoOutAsTheFetcherSendsThemAndAnswersComeBack) {
  // The peer numbers requests from 1. The first gets an empty body, which suits PostNoContent, and
  // the later ones get their own number, such as {"n":2}, so each value below can be traced to the
  // request that brought it.
  peer_.SetBodies(
      [](int number) { return number == 1 ? std::string() : R"({"n":)" + std::to_string(number) + "}"; });
  const WebServiceCaller caller = Caller("tok-3", std::string("CERT"));
  Poco::JSON::Object::Ptr empty = new Poco::JSON::Object;
  Poco::JSON::Object::Ptr event = new Poco::JSON::Object;
  event->set("eventName", "Started");
  JsonObjectPtr got;
  JsonObjectPtr posted;
  RunInActor([&] {
    // Each call finishes before the next begins, which is why the recorded requests can be
    // compared by index.
    caller.PostNoContent("telemetry/events", empty);
    got = caller.GetJson("things/me");
    posted = caller.PostJson("things", event);
  });
  EXPECT_EQ(got->getValue<int>("n"), 2);
  EXPECT_EQ(posted->getValue<int>("n"), 3);
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  // Guards the indexing below: with fewer requests the loop would read past the end.
  ASSERT_EQ(requests.size(), 3u);
  struct Expected {
    std::string method;
    std::string uri;
    std::string body;
  };
  // An object without members still goes out as "{}", whereas the GET has an empty body. The
  // "/api" in front comes from the fetcher's address and not from the paths passed in.
  const std::vector<Expected> expected = {
      {"POST", "/api/telemetry/events", "{}"},
      {"GET", "/api/things/me", ""},
      {"POST", "/api/things", R"({"eventName":"Started"})"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].uri);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].uri, expected[i].uri);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_EQ(requests[i].authorization, "Bearer tok-3");
    // The header carries the certificate as Base64 on one line. The length 4 covers the letters of
    // CERT without the terminating NUL.
    EXPECT_EQ(requests[i].certificate, Base64EncodeSingleLine(MemRange("CERT", 4)));
  }
  EXPECT_EQ(HeaderOf(requests[1], "Content-Length"), "0") << "a GET carries no body";
}

TEST_F(WebServiceCallerTest, FailuresOfTheFetcherPassUnchanged) {
  // Every request is refused, so the exception has to cross from the fetcher through the caller
  // and out of RunInActor with its type kept.
  peer_.SetScript([](int, const std::string&) { return 401; });
  const WebServiceCaller caller = Caller("tok-4");
  Poco::JSON::Object::Ptr empty = new Poco::JSON::Object;
  EXPECT_THROW(RunInActor([&] { caller.PostNoContent("telemetry/events", empty); }), UnauthorizedException);
  // An empty string, not nullopt, as the third argument: nullopt would select the peer's address.
  const WebServiceCaller unaddressed = Caller("tok-4", std::nullopt, std::string());
  EXPECT_THROW(RunInActor([&] { (void)unaddressed.GetJson("x"); }), WebServiceNotAvailableException);
  // Outside an actor's call nothing is sent.
  EXPECT_THROW((void)caller.GetJson("x"), InternalErrorException);
  // Of the three failing calls just the first reached the peer. The other two ended before
  // anything was sent.
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(WebServiceCallerTest, ReadyOnlyWithAnAddressAndAStartedHeadersActor) {
  struct Case {
    std::string name;
    bool address;
    bool headers;
    bool stopHeaders;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"address and running headers", true, true, false, true},
      {"no address", false, true, false, false},
      {"no address and no headers", false, false, false, false},
      {"no headers", true, false, false, false},
      {"stopped headers", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made for its headers actor, which starts anew in each case. Its fetcher has an address every
    // time and is replaced by the one below.
    WebServiceCaller caller = Caller("tok-5");
    // The hyphen and the case's name keep this actor's name apart from the numbered ones that
    // Caller() gives out.
    const ActorRef fetcher = system_.CreateActorOf(
        system_.GetDispatcher(), "Fetcher-" + c.name, [address = c.address ? peer_.Address() : std::string()] {
          return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
        });
    if (c.stopHeaders) {
      system_.StopActor(headers_, test_support::kDeadline);
    } else {
      // A new actor is INITIAL until its start is handled, and a call is
      // handled only after it: without this a loaded machine asks too soon.
      RunInActor([&] { (void)AwaitCallInCurrentActor(headers_, &WebServiceHeaders::GetToken); });
    }
    // A default ActorRef plays the part of the missing headers actor, although headers_ itself is
    // running.
    caller = WebServiceCaller(c.headers ? headers_ : ActorRef(), fetcher);
    // Starts as the opposite of the expected answer, so the case fails if the lambda never assigns
    // it.
    bool ready = !c.ready;
    RunInActor([&] { ready = caller.IsReady(); });
    EXPECT_EQ(ready, c.ready);
  }
  EXPECT_TRUE(peer_.Requests().empty()) << "readiness sends nothing";
}

}  // namespace
