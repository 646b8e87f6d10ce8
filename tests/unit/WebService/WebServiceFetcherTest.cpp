// The fetcher against real peers on 127.0.0.1: what it sends, how each kind
// of answer comes back, and how network failures move on through the proxies
// that the resolver app names (a real tinyproxy and a proxy that is gone).
#include "WebService/WebServiceFetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/ServerSocket.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ClosedPort.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "ProxyResolverApp.h"
#include "TinyProxy.h"
#include "WebServicePeer.h"
#include "TestDeadline.h"

namespace {

// Ignores the case of header names. A missing header gives an empty string, the same as an empty
// value, so callers look for the content they expect.
std::string HeaderOf(const WebServicePeer::Request& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (Poco::icompare(key, name) == 0) {
      return value;
    }
  }
  return {};
}

// The peer is declared before the actor system and therefore outlives it, so fetchers never face a
// peer that is already destroyed while the system shuts down.
class WebServiceFetcherTest : public ::testing::Test {
 protected:
  WebServiceFetcherTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}
  ~WebServiceFetcherTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef Start(const std::string& address, std::unique_ptr<ProxyResolverBase> resolver = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    // Without a resolver the fetcher is set to go straight to the address, which keeps the tests
    // that are not about proxies free of them.
    if (resolver == nullptr) {
      resolver = std::make_unique<ProxyResolver>("webservice", "DIRECT", "");
    }
    // A lambda that captured the unique_ptr could not be copied, as std::function requires, so the
    // raw pointer is captured and wrapped again inside the factory. Ownership passes when the
    // factory runs, which must happen once: a second run would give two fetchers the same
    // resolver.
    auto* owned = resolver.release();
    return system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcherActor", [=] {
      return new WebServiceFetcher(address, std::unique_ptr<ProxyResolverBase>(owned), timeout);
    });
  }

  // Both arguments are independent, so a test can pass a certificate without a token.
  static FetchParams Post(std::optional<std::string> token = {}, std::optional<std::string> certificate = {}) {
    FetchParams params;
    params.method = "POST";
    params.path = "telemetry/events";
    if (token) {
      params.token = SecureString(token->c_str());
    }
    params.certificate = std::move(certificate);
    params.body = R"({"events":[]})";
    return params;
  }

  // Leaves token, certificate, body and query unset; tests add what they need to the result.
  static FetchParams Get(const std::string& path) {
    FetchParams params;
    params.method = "GET";
    params.path = path;
    return params;
  }

  WebServicePeer peer_;
  ActorSystem system_;
};

TEST_F(WebServiceFetcherTest, HeadersGoInTheirOrderWithAFreshTraceIdPerCall) {
  // The base ends in a slash and the path has none in front, yet the request below has a single
  // one between them: /v1/telemetry/events.
  ActorRef fetcher = Start(peer_.Address() + "/v1/");
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post(std::string("t-1"), std::string("c-1")));
  // The same certificate without a token, which shows that the certificate depends on the token.
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post(std::nullopt, std::string("c-1")));
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Headers outside this set, such as Host, are left out of the comparison, since the HTTP library
  // adds its own.
  const std::set<std::string> ours = {"Content-Type",      "X-Trace-Id",    "Orvik-Platform",
                                      "Orvik-Application", "Authorization", "X-Certificate"};
  // Keeps the order of arrival and matches names exactly, so a change of order or of letter case
  // shows up in the comparisons below.
  const auto namesOf = [&](const WebServicePeer::Request& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
      if (ours.count(name) != 0) {
        names.push_back(name);
      }
    }
    return names;
  };
  EXPECT_EQ(namesOf(requests[0]), (std::vector<std::string>{"Content-Type", "X-Trace-Id", "Orvik-Platform",
                                                            "Orvik-Application", "Authorization", "X-Certificate"}));
  EXPECT_EQ(namesOf(requests[1]),
            (std::vector<std::string>{"Content-Type", "X-Trace-Id", "Orvik-Platform", "Orvik-Application"}))
      << "without a token neither the token nor the certificate goes out";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/v1/telemetry/events");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_EQ(HeaderOf(requests[0], "Orvik-Platform"), "Linux");
  EXPECT_EQ(HeaderOf(requests[0], "Orvik-Application"), "OrvikDaemon");
  EXPECT_EQ(requests[0].authorization, "Bearer t-1");
  // The length 3 is that of c-1 without its terminating NUL.
  EXPECT_EQ(requests[0].certificate, Base64EncodeSingleLine(MemRange("c-1", 3)));
  EXPECT_EQ(requests[0].body, R"({"events":[]})");
  const std::string first = HeaderOf(requests[0], "X-Trace-Id");
  const std::string second = HeaderOf(requests[1], "X-Trace-Id");
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find('='), std::string::npos);
  EXPECT_EQ(second.size(), 36u);
  // Both calls went through one fetcher, so the id belongs to the call and not to the actor.
  EXPECT_NE(first, second);
}

TEST_F(WebServiceFetcherTest, TheAddressKeepsOneSlashBeforeThePathAndTheQueryIsReplaced) {
  struct Case {
    std::string base;
    std::string stored;
    std::optional<std::vector<std::pair<std::string, std::string>>> query;
    std::string uri;
  };
  const std::string root = peer_.Address();
  // Slashes at the end are dropped when the address is stored: /api// is kept as /api. The last
  // two rows share a base with its own query. Without parameters x=1 stays behind the path, and
  // with them it is replaced as a whole, not extended, while the space in "c d" becomes %20.
  const std::vector<Case> cases = {
      {root, root, std::nullopt, "/members/me"},
      {root + "/", root, std::nullopt, "/members/me"},
      {root + "/api//", root + "/api", std::nullopt, "/api/members/me"},
      {root + "/api?x=1", root + "/api?x=1", std::nullopt, "/api/members/me?x=1"},
      {root + "/api?x=1", root + "/api?x=1",
       std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "c d"}}, "/api/members/me?a=1&b=c%20d"},
  };
  // One fetcher serves all rows. It starts with an empty address, and SetServiceUrl has to take
  // effect for the very next request.
  ActorRef fetcher = Start("");
  EXPECT_EQ(CallExternal(0, fetcher, &WebServiceFetcherBase::GetServiceUrl), "");
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    CallExternal(0, fetcher, &WebServiceFetcherBase::SetServiceUrl, c.base);
    EXPECT_EQ(CallExternal(0, fetcher, &WebServiceFetcherBase::GetServiceUrl), c.stored);
    FetchParams params = Get("members/me");
    params.queryParameters = c.query;
    CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, params);
    // The count rises by exactly one per row, which also proves that back() below is this row's
    // request and not an earlier one.
    ASSERT_EQ(peer_.Requests().size(), ++sent);
    EXPECT_EQ(peer_.Requests().back().uri, c.uri);
  }
}

TEST_F(WebServiceFetcherTest, AnswersBecomeValuesOrTheirExceptions) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> errorMessage;
    std::string kind;  // what reached the caller
    std::string text;  // its message, where it matters
  };
  // For 401 and 404 a given errorMessage wins over the body. For 400 the body's messages are
  // joined, each followed by a line break, so "a" and "b" give "a\nb\n". An entry without a
  // message adds nothing, and the number 7 turns into text. When no message is found, be it an
  // empty list, a wrong shape or no JSON, the whole body is the text.
  const std::vector<Case> cases = {
      {"object", 200, R"({"a":1})", std::nullopt, "object", ""},
      {"401 with its text", 401, "no entry", std::string("Invalid email or password."), "unauthorized",
       "Invalid email or password."},
      {"401 with the body", 401, "no entry", std::nullopt, "unauthorized", "no entry"},
      {"404 with its text", 404, "gone", std::string("No workspace with this name."), "not found",
       "No workspace with this name."},
      {"404 with the body", 404, "gone", std::nullopt, "not found", "gone"},
      {"400 with two messages", 400, R"({"errors":[{"message":"a"},{"message":"b"}]})", std::nullopt, "400",
       "a\nb\n"},
      {"400 with messages missing", 400, R"({"errors":[{"code":1},{"message":7}]})", std::nullopt, "400", "7\n"},
      {"400 with an empty list", 400, R"({"errors":[]})", std::nullopt, "400", R"({"errors":[]})"},
      {"400 with no list", 400, R"({"errors":"x"})", std::nullopt, "400", R"({"errors":"x"})"},
      {"400 with a list of texts", 400, R"({"errors":["x"]})", std::nullopt, "400", R"({"errors":["x"]})"},
      {"400 that is not JSON", 400, "bad <html>", std::nullopt, "400", "bad <html>"},
      {"400 that is an array", 400, "[1]", std::nullopt, "400", "[1]"},
      {"500 ignores the text", 500, "down", std::string("unused"), "http 500", ""},
      {"403", 403, "no", std::nullopt, "http 403", ""},
      {"2xx that is not JSON", 200, "{nope", std::nullopt, "json", ""},
      {"2xx that is an array", 200, "[1,2]", std::nullopt, "conversion", ""},
      {"204 has no value", 204, "", std::nullopt, "conversion", ""},
  };
  ActorRef fetcher = Start(peer_.Address());
  // The peer's callbacks read this pointer when a request arrives, so it must point to the right
  // case before each call is made.
  const Case* current = nullptr;
  peer_.SetScript([&](int, const std::string&) { return current->status; });
  peer_.SetBodies([&](int) { return current->body; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    FetchParams params = Get("workspaces");
    params.errorMessage = c.errorMessage;
    // Stands for success: it survives only if no catch clause below replaces it.
    std::string kind = "object";
    std::string text;
    try {
      const Poco::JSON::Object::Ptr object = CallExternal(0, fetcher, &WebServiceFetcherBase::Fetch, params);
      EXPECT_EQ(object->getValue<int>("a"), 1);
    } catch (const UnauthorizedException& error) {
      kind = "unauthorized";
      text = GetOriginalExceptionMessage(error);
    } catch (const ResourceNotFoundException& error) {
      kind = "not found";
      text = GetOriginalExceptionMessage(error);
    } catch (const HttpErrorException& error) {
      // A 400 is reported under its bare number, while the statuses without a type of their own
      // get the prefix "http " in the next clause. This way the table tells the two exception
      // types apart.
      kind = std::to_string(error.StatusCode());
      text = GetOriginalExceptionMessage(error);
    } catch (const HttpException& error) {
      kind = "http " + std::to_string(error.StatusCode());
      // The errorMessage plays no part here: even the 500 row that sets one must deliver the
      // peer's body.
      EXPECT_EQ(error.Body(), c.body);
    } catch (const Poco::JSON::JSONException&) {
      // JSONException derives from Poco::Exception, so this clause has to stand before the next
      // one, or a body that fails to parse would count as a conversion failure.
      kind = "json";
    } catch (const Poco::Exception&) {
      // What remains is a successful answer that holds no object: a valid array, or the empty body
      // of a 204.
      kind = "conversion";
    }
    EXPECT_EQ(kind, c.kind);
    // An empty text in the table means that the message is not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_EQ(peer_.Requests().size(), cases.size()) << "no answer is retried";

  // The other two result kinds on the answers that fit them.
  current = &cases[0];
  // The body is like the one that fails for Fetch in the table, so the result depends on the
  // method called and not on the answer alone. The case is a named local because `current` points
  // to it during the call.
  const Case array{"array", 200, "[1,2]", std::nullopt, "", ""};
  current = &array;
  EXPECT_EQ(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchArray, Get("list"))->size(), 2u);
  const Case empty{"empty", 204, "", std::nullopt, "", ""};
  current = &empty;
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("none"));
  // FetchNoContent accepts the same 204 one line above, but an array cannot be made from nothing.
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchArray, Get("none")), Poco::Exception);
}

TEST_F(WebServiceFetcherTest, WithoutAnAddressNothingIsSentAndBothLinesAreLogged) {
  // Created before the fetcher so that the lines of the whole test are caught.
  LogCapture capture("WebServiceFetcher");
  ActorRef fetcher = Start(peer_.Address());
  // The fetcher had a working address until now, so this also shows that an address can be taken
  // away at run time.
  CallExternal(0, fetcher, &WebServiceFetcherBase::SetServiceUrl, std::string());
  try {
    CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post());
    ADD_FAILURE() << "sent without an address";
  } catch (const WebServiceNotAvailableException& error) {
    EXPECT_EQ(
        std::string(GetExceptionMessage(error)).rfind("Unable to fetch from web service as uri is unavailable", 0),
        0u);
  }
  EXPECT_TRUE(peer_.Requests().empty());
  // The single failed call accounts for both lines.
  EXPECT_EQ(capture.Count(3, "Unable to fetch from web service as uri is unavailable"), 2) << capture.Joined();
}

TEST_F(WebServiceFetcherTest, NoSecretReachesALogLine) {
  LogCapture capture("WebServiceFetcher");
  ActorRef fetcher = Start(peer_.Address());
  peer_.SetScript([](int, const std::string&) { return 500; });
  // The token, the certificate and the query value share the piece secret-47, so one search in
  // each line covers all three.
  FetchParams params = Post(std::string("token-secret-4711"), std::string("cert-secret-4712"));
  params.queryParameters = std::vector<std::pair<std::string, std::string>>{{"password", "query-secret-4713"}};
  // The peer answered here, so the failure is an HTTP one. The closed port further down takes the
  // other path, where no answer comes at all.
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, params), HttpException);
  // A network failure logs too.
  const ClosedPort closed;
  CallExternal(0, fetcher, &WebServiceFetcherBase::SetServiceUrl, closed.Url());
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, params), IoException);
  const auto lines = capture.Lines();
  // Also shows that the capture works: without these two lines, one per failed call, the search
  // below would pass on an empty log.
  EXPECT_EQ(capture.Count(3, "Http request with traceId '"), 2) << capture.Joined();
  // The certificate travels as Base64, in which the plain text would not be found, so that form is
  // searched for as well.
  const std::string encoded = Base64EncodeSingleLine(MemRange("cert-secret-4712", 16));
  for (const auto& [priority, line] : lines) {
    for (const std::string& secret : {std::string("secret-47"), encoded}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// A stop that finds an exchange still queued behind one in flight: the
// queued one never runs, and its call must end instead of holding the
// actor's stop (and with it the actor system's) for good.
TEST_F(WebServiceFetcherTest, AStopFailsTheExchangesStillQueued) {
  // The first request is left hanging and keeps its exchange in flight. A second one, were it ever
  // sent, would get 200 and its future would not throw.
  peer_.SetScript([](int number, const std::string&) { return number == 1 ? WebServicePeer::kNoAnswer : 200; });
  // The short time-out limits how long the unanswered exchange can hold up the stop.
  ActorRef fetcher = Start(peer_.Address(), {}, std::chrono::milliseconds(2000));
  std::future<void> inFlight = MakeExternalCall(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("first"));
  // The first request must be at the peer before the second call is made, or it would not be
  // certain which of them is in flight and which is queued.
  ASSERT_TRUE(peer_.WaitForRequests(1));
  std::future<void> queued = MakeExternalCall(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("second"));
  // Answered after the second call has parked behind its queued exchange.
  (void)CallExternal(0, fetcher, &WebServiceFetcherBase::GetServiceUrl);
  // Sent as a plain message, so that the test can wait for the stop on its own with a deadline and
  // then look at both futures.
  fetcher->Tell(std::make_unique<StopMessage>(0), nullptr);
  ASSERT_TRUE(system_.WaitForActorStopped(fetcher, test_support::kDeadline));
  EXPECT_THROW(queued.get(), IoException);
  EXPECT_THROW(inFlight.get(), IoException) << "timed out";
  EXPECT_EQ(peer_.Requests().size(), 1u) << "the queued exchange never went out";
}

// These members are built after the peer and the actor system and destroyed before the base
// destructor stops the system, so a test should have collected its calls before it ends.
class WebServiceFetcherProxyTest : public WebServiceFetcherTest {
 protected:
  DisplaySet display_;
  TinyProxy proxy_;
};

TEST_F(WebServiceFetcherProxyTest, AFailedConnectionMovesOnPastAStoppedProxyToTinyproxy) {
  ASSERT_TRUE(proxy_.Ready());
  const ClosedPort closed;
  const std::string stopped = closed.Address();
  const std::string tiny = "127.0.0.1:" + std::to_string(proxy_.Port());
  // The app names the dead proxy first, so a request can arrive only if the fetcher goes on to the
  // second entry.
  ResolverApp app("PROXY " + stopped + "; PROXY " + tiny);
  std::unique_ptr<ProxyResolverBase> resolver = app.Make();
  // Known before the fetcher starts: its first attempt takes the stopped proxy.
  resolver->ResolveProxies(peer_.Address());
  ActorRef fetcher = Start(peer_.Address(), std::move(resolver));
  // A POST whose connection never stood went nowhere: it may go again.
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post(std::string("t-1")));
  ASSERT_EQ(peer_.Requests().size(), 1u);
  // An HTTP proxy adds itself to the Via header, which tells a forwarded request from one that
  // came straight to the peer.
  EXPECT_NE(HeaderOf(peer_.Requests()[0], "Via").find("tinyproxy"), std::string::npos)
      << "the request came through the proxy";
  EXPECT_EQ(app.Runs(), 2u) << "the first failure resolves once more";
  // Later calls use the proxy that worked.
  CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("x"));
  ASSERT_EQ(peer_.Requests().size(), 2u);
  EXPECT_NE(HeaderOf(peer_.Requests()[1], "Via").find("tinyproxy"), std::string::npos);
  // Unchanged from before the second call: a proxy that works is kept without asking the app
  // again.
  EXPECT_EQ(app.Runs(), 2u);
}

// Calls that fail together: the first re-resolves and moves on, the others
// wait at the gate and then take the proxy it chose, resolving nothing.
TEST_F(WebServiceFetcherProxyTest, CallsFailingTogetherResolveOnceAndAllTakeTheChosenProxy) {
  ASSERT_TRUE(proxy_.Ready());
  const ClosedPort closed;
  const std::string stopped = closed.Address();
  ResolverApp app("PROXY " + stopped + "; PROXY 127.0.0.1:" + std::to_string(proxy_.Port()));
  std::unique_ptr<ProxyResolverBase> resolver = app.Make();
  // Resolving in advance gives all the calls the same dead proxy to start with, which is what
  // makes them fail together.
  resolver->ResolveProxies(peer_.Address());
  ActorRef fetcher = Start(peer_.Address(), std::move(resolver));
  constexpr int kCalls = 4;
  std::vector<std::future<void>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // CallExternal blocks its thread, so each call gets a thread of its own through launch::async.
    // The index is captured by value because the loop changes it while the threads run.
    calls.push_back(std::async(std::launch::async, [&fetcher, i] {
      CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("call/" + std::to_string(i)));
    }));
  }
  for (std::future<void>& call : calls) {
    // get() rethrows what the call threw, so a single failed call shows up here.
    EXPECT_NO_THROW(call.get());
  }
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  // Equal to the number of calls, so no call was lost on the way and none reached the peer twice.
  ASSERT_EQ(requests.size(), static_cast<size_t>(kCalls));
  for (const WebServicePeer::Request& request : requests) {
    EXPECT_NE(HeaderOf(request, "Via").find("tinyproxy"), std::string::npos) << request.uri;
  }
  EXPECT_EQ(app.Runs(), 2u) << "one resolution before the start, one by the first failing call";
}

TEST_F(WebServiceFetcherProxyTest, AConnectionFailureWithoutProxiesAsksTheResolverOnceAndFails) {
  ResolverApp app("DIRECT");
  const ClosedPort closed;
  const std::string address = closed.Url();
  ActorRef fetcher = Start(address, app.Make());
  // The app's answer offers nothing but the direct route that has just failed, so the error goes
  // back to the caller.
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("x")), IoException);
  // Nothing was resolved before the start, so this one run comes from the failure itself.
  EXPECT_EQ(app.Runs(), 1u);
}

// A time-out after the connection stood: the service may have carried the
// request out, so a POST (a token refresh, say) is not sent through the next
// proxy; a GET is.
TEST_F(WebServiceFetcherProxyTest, ATimeOutRetriesAGetButNeverAPostThatWentOut) {
  ASSERT_TRUE(proxy_.Ready());
  // Unlike the tests above, nothing is resolved in advance, so the first attempt goes out without
  // the proxy and the app's list matters only after a failure.
  ResolverApp app("PROXY 127.0.0.1:" + std::to_string(proxy_.Port()) + "; DIRECT");
  peer_.SetScript([](int, const std::string&) { return WebServicePeer::kNoAnswer; });
  // The peer never answers, so every attempt lasts the full time-out; one second keeps the
  // attempts of the GET short.
  ActorRef fetcher = Start(peer_.Address(), app.Make(), std::chrono::milliseconds(1000));
  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Post(std::string("t-1"))),
               IoException);
  // The POST reached the peer once and was not repeated, although the app could have named a
  // proxy.
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(app.Runs(), 0u) << "nothing to move on to, nothing resolved";

  EXPECT_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::FetchNoContent, Get("x")), IoException);
  // One request from the POST, one from the GET's first attempt and at least one more from its
  // retry. The check is for a minimum, since the list has a further entry after the proxy.
  ASSERT_TRUE(peer_.WaitForRequests(3));
  EXPECT_GE(peer_.Requests().size(), 3u) << "the GET went again through the proxy";
  // All attempts of the GET share a single resolution, and the POST before it added none.
  EXPECT_EQ(app.Runs(), 1u);
}

}  // namespace
