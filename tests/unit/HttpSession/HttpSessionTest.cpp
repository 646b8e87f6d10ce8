#include "Session/Http/HttpSession.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPool.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "HttpsWebServicePeer.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "NegotiateProxy.h"
#include "ResumableTestSupport.h"
#include "Session/Http/NegotiateTokenProvider.h"
#include "ThrownBy.h"
#include "TinyProxy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using Answer = HttpsWebServicePeer::Answer;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

// What a request inside the caller's actor came to.
struct Outcome {
  Poco::Dynamic::Var value;
  std::exception_ptr error;

  template <typename E>
  Thrown Failure() const {
    return ThrownBy<E>([this] {
      if (error) {
        std::rethrow_exception(error);
      }
    });
  }
};

class TestTokenProvider : public NegotiateTokenProvider {
 public:
  explicit TestTokenProvider(std::optional<std::string> token, std::string* seenSpn = nullptr)
      : token_(std::move(token)), seenSpn_(seenSpn) {}
  std::optional<SecureString> GenerateToken() override {
    if (seenSpn_ != nullptr) {
      *seenSpn_ = GetSpn();
    }
    if (!token_) {
      return std::nullopt;
    }
    return SecureString(token_->data(), token_->size());
  }

 private:
  std::optional<std::string> token_;
  std::string* seenSpn_;
};

// The caller: a resumable actor on a real dispatcher, and the one-thread pool
// the requests run on, as the web-service fetcher has them.
class HttpSessionTest : public ::testing::Test {
 protected:
  HttpSessionTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    actor_ = system_.CreateActorOf(system_.GetDispatcher(), "Caller", resumable_test::BuildResumable());
    pool_.Init(1);
    context_ = HttpsWebServicePeer::ClientContext(peer_.CaFile());
  }
  ~HttpSessionTest() override {
    pool_.Stop();
    system_.Stop(test_support::kDeadline);
  }

  std::unique_ptr<HttpSession> MakeSession(const std::string& url, TimeSourcePtr time = nullptr) {
    uris_.push_back(std::make_unique<Poco::URI>(url));
    HttpSession::Config config;
    config.baseUri = uris_.back().get();
    config.executor = &pool_;
    config.counters = &counters_;
    config.context = &context_;
    config.time = std::move(time);
    return std::make_unique<HttpSession>(config);
  }

  // Runs the request in the caller's actor and waits for it (a hang guard
  // of a minute, far beyond the session's own time-outs).
  Outcome Run(HttpSession& session, const std::string& method, const HttpSession::Params& params) {
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> result = done->get_future();
    RunIn(actor_, [&session, method, &params, done](ResumableTestActor&) {
      Outcome outcome;
      try {
        outcome.value = session.HttpRequest(method, &params);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      done->set_value(outcome);
    });
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the request never ended";
      std::terminate();
    }
    return result.get();
  }

  Outcome Run(const std::string& method, const HttpSession::Params& params, const std::string& base = "/api") {
    const auto session = MakeSession(peer_.Url(base));
    return Run(*session, method, params);
  }

  HttpsWebServicePeer peer_;
  ActorSystem system_;
  ActorRef actor_;
  ThreadPool pool_;
  HttpRequestCounters counters_;
  Poco::Net::Context::Ptr context_;
  std::vector<std::unique_ptr<Poco::URI>> uris_;
};

HttpSession::Params AtPath(const std::string& path) {
  HttpSession::Params params;
  params.path = path;
  return params;
}

TEST_F(HttpSessionTest, AnswersComeBackAsJson) {
  peer_.SetScript([](const HttpsWebServicePeer::Request& request) {
    if (request.uri == "/api/object") {
      return Answer{200, {}, R"({"name":"kelsum","sizes":[1,2,3]})"};
    }
    if (request.uri == "/api/array") {
      return Answer{299, {}, R"([true,"x"])"};
    }
    if (request.uri == "/api/accepted") {
      return Answer{202, {}, "not json at all"};
    }
    if (request.uri == "/api/none") {
      return Answer{204, {}, ""};
    }
    return Answer{200, {}, ""};
  });
  const Outcome object = Run("GET", AtPath("object"));
  ASSERT_FALSE(object.error);
  const auto json = object.value.extract<Poco::JSON::Object::Ptr>();
  EXPECT_EQ(json->getValue<std::string>("name"), "kelsum");
  EXPECT_EQ(json->getArray("sizes")->size(), 3u);
  const Outcome array = Run("GET", AtPath("array"));
  ASSERT_FALSE(array.error);
  EXPECT_EQ(array.value.extract<Poco::JSON::Array::Ptr>()->getElement<std::string>(1), "x");
  for (const char* empty : {"accepted", "none"}) {
    const Outcome outcome = Run("POST", AtPath(empty));
    ASSERT_FALSE(outcome.error) << empty;
    EXPECT_TRUE(outcome.value.isEmpty()) << empty;
  }
  // An empty 200 body is no JSON.
  EXPECT_TRUE(Run("GET", AtPath("empty")).Failure<Poco::JSON::JSONException>().thrown);
}

TEST_F(HttpSessionTest, StatusesOutside2xxBecomeHttpException) {
  for (const int status : {300, 401, 404, 500}) {
    SCOPED_TRACE(status);
    peer_.SetScript([status](const HttpsWebServicePeer::Request&) {
      return Answer{status, {{"X-Trace", "t-1"}}, R"({"error":"nope"})"};
    });
    const Outcome outcome = Run("DELETE", AtPath("items/7"));
    const Thrown thrown = outcome.Failure<HttpException>();
    ASSERT_TRUE(thrown.thrown);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode(), status);
      EXPECT_EQ(e.Method(), "DELETE");
      EXPECT_EQ(e.Url(), "localhost:" + std::to_string(peer_.Port()) + "/api/items/7");
      EXPECT_EQ(e.Body(), R"({"error":"nope"})");
      EXPECT_NE(std::string(e.what()).find("        Headers: "), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("X-Trace:t-1;"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(R"(        Body: {"error":"nope"})"), std::string::npos);
    }
  }
}

// Secret answer headers stay out of the exception whatever their letter
// case, and so does the body of an exchange that carries credentials, while
// the caller still reaches the body itself.
TEST_F(HttpSessionTest, FailuresShowNoSecretHeadersAndNoBodiesOfCredentialExchanges) {
  peer_.SetScript([](const HttpsWebServicePeer::Request&) {
    return Answer{401,
                  {{"Authorization", "Bearer answer-secret-1"},
                   {"authorization", "Bearer answer-secret-2"},
                   {"SET-COOKIE", "session=answer-secret-3"},
                   {"X-Request", "r-9"}},
                  R"({"refresh_token":"body-secret-4"})"};
  });
  HttpSession::Params bearer = AtPath("user");
  bearer.headers = HttpSession::Headers{{"authorization", "Bearer request-secret-5"}};
  HttpSession::Params login = AtPath("user-login/final");
  login.credentials = true;
  HttpSession::Params plain = AtPath("plain");
  LogCapture log("HttpSession");
  ScopedRootLevel debug(8);
  for (const HttpSession::Params* params : {&bearer, &login, &plain}) {
    const Outcome outcome = Run("POST", *params);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const HttpException& e) {
      const std::string text = e.what();
      for (const char* secret :
           {"answer-secret", "request-secret", "Authorization", "authorization", "SET-COOKIE"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
      }
      EXPECT_NE(text.find("X-Request:r-9;"), std::string::npos) << text;
      for (const auto& [name, value] : e.ResponseHeaders()) {
        EXPECT_FALSE(HttpSession::IsSensitiveHeader(name)) << name;
      }
      EXPECT_EQ(e.Body(), R"({"refresh_token":"body-secret-4"})");
      const bool withheld = params != &plain;
      EXPECT_EQ(text.find("body-secret-4") == std::string::npos, withheld) << text;
      if (withheld) {
        EXPECT_NE(text.find("        Body: (withheld, 33 bytes)"), std::string::npos) << text;
      }
    }
  }
  // The failure lines carry the same texts.
  EXPECT_EQ(log.Count(7, "Http POST request to https://localhost:"), 3) << log.Joined();
  EXPECT_EQ(log.Count("body-secret-4"), 1) << log.Joined();
  for (const char* secret : {"answer-secret", "request-secret"}) {
    EXPECT_EQ(log.Count(secret), 0) << log.Joined();
  }
}

TEST_F(HttpSessionTest, RequestsAreBuiltUnderTheBasePath) {
  peer_.SetScript([](const HttpsWebServicePeer::Request&) { return Answer{200, {}, "{}"}; });
  ASSERT_FALSE(Run("GET", AtPath("items/list")).error);
  ASSERT_FALSE(Run("GET", HttpSession::Params{}).error);
  ASSERT_FALSE(Run("GET", AtPath("items"), "/api/").error);
  HttpSession::Params twice = AtPath("h");
  twice.headers = HttpSession::Headers{{"X-Twice", "one"}, {"X-Twice", "two"}};
  ASSERT_FALSE(Run("PUT", twice).error);
  Poco::Net::HTMLForm form;
  form.set("user", "ann");
  form.set("kind", "a&b");
  HttpSession::Params posted = AtPath("form");
  posted.form = &form;
  ASSERT_FALSE(Run("POST", posted).error);
  HttpSession::Params queried = AtPath("form");
  queried.form = &form;
  ASSERT_FALSE(Run("GET", queried).error);
  HttpSession::Params body = AtPath("body");
  body.body = R"({"k":1})";
  ASSERT_FALSE(Run("POST", body).error);

  const std::vector<HttpsWebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].uri, "/api/items/list");
  EXPECT_EQ(requests[1].uri, "/api");
  EXPECT_EQ(requests[2].uri, "/api//items");
  EXPECT_EQ(requests[3].Values("X-Twice"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].uri, "/api/form");
  EXPECT_EQ(requests[4].body, "user=ann&kind=a%26b");
  EXPECT_EQ(requests[4].Values("Content-Length"), (std::vector<std::string>{"19"}));
  EXPECT_EQ(requests[5].uri, "/api/form?user=ann&kind=a%26b");
  EXPECT_TRUE(requests[5].body.empty());
  EXPECT_EQ(requests[6].body, R"({"k":1})");
  EXPECT_EQ(requests[6].Values("Content-Length"), (std::vector<std::string>{"7"}));
}

// Every reading of the session's clock moves it on by the step, so a request
// has waited exactly one step in the queue when the pool thread takes it.
TEST_F(HttpSessionTest, ARequestLeftTooLongInTheQueueFailsUnsent) {
  peer_.SetScript([](const HttpsWebServicePeer::Request&) { return Answer{200, {}, R"({"ok":true})"}; });
  auto late = std::make_shared<ManualClock>();
  late->AdvanceOnEveryReading(45s + 1us);
  const auto lateSession = MakeSession(peer_.Url("/api"), late);
  LogCapture log("HttpSession");
  const Outcome failed = Run(*lateSession, "GET", AtPath("late"));
  EXPECT_EQ(failed.Failure<TimeoutException>().message, "Request could not be processed in a timely manner");
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(log.Count(4, "Failing http request after 45 seconds in queue"), 1) << log.Joined();

  auto onTime = std::make_shared<ManualClock>();
  onTime->AdvanceOnEveryReading(45s);
  const auto onTimeSession = MakeSession(peer_.Url("/api"), onTime);
  const Outcome sent = Run(*onTimeSession, "GET", AtPath("on-time"));
  ASSERT_FALSE(sent.error);
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0].uri, "/api/on-time");

  EXPECT_EQ(counters_.inFlight, 0);
  EXPECT_EQ(counters_.finished, 2);
  EXPECT_EQ(counters_.failed, 1);
  // Both waited one step; only the sent one ran, for one step.
  EXPECT_EQ(counters_.queueTimeUs, 45'000'001 + 45'000'000);
  EXPECT_EQ(counters_.executionTimeUs, 45'000'000);
}

TEST_F(HttpSessionTest, AServerOfAnotherCaIsRefused) {
  context_ = HttpsWebServicePeer::ClientContext(peer_.OtherCaFile());
  const Outcome outcome = Run("GET", AtPath("x"));
  EXPECT_TRUE(outcome.Failure<Poco::Net::SSLException>().thrown);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(counters_.failed, 1);
}

TEST_F(HttpSessionTest, OutsideAResumableActorNothingIsQueued) {
  const auto session = MakeSession(peer_.Url("/api"));
  const HttpSession::Params params = AtPath("x");
  const Thrown thrown = ThrownBy<InternalErrorException>([&] { (void)session->Get(&params); });
  EXPECT_EQ(thrown.message, "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(counters_.inFlight, 0);
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(HttpSessionTest, ThroughTinyproxyWithBasicCredentials) {
  TinyProxy proxy({"BasicAuth proxyuser proxy-secret-7"});
  ASSERT_TRUE(proxy.Ready());
  peer_.SetScript([](const HttpsWebServicePeer::Request&) { return Answer{200, {}, R"({"via":"proxy"})"}; });
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  LogCapture log("HttpSession");
  {
    const auto session = MakeSession(peer_.Url("/api"));
    session->SetProxy(TcpProxyConfig("http://proxyuser:proxy-secret-7@" + at, ""));
    const Outcome outcome = Run(*session, "GET", AtPath("tunnelled"));
    ASSERT_FALSE(outcome.error) << outcome.Failure<std::exception>().what;
    EXPECT_EQ(outcome.value.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("via"), "proxy");
  }
  {
    const auto session = MakeSession(peer_.Url("/api"));
    session->SetProxy(TcpProxyConfig("http://" + at, ""));
    EXPECT_TRUE(Run(*session, "GET", AtPath("refused")).error);
  }
  ASSERT_EQ(peer_.Requests().size(), 1u);
  // The refused request's failure was logged, without the credentials.
  EXPECT_EQ(log.Count(7, "Http GET request to https://localhost:"), 1) << log.Joined();
  EXPECT_EQ(log.Count("proxy-secret-7"), 0) << log.Joined();
}

const char* const kNegotiateChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "proxy-authenticate: NEGOTIATE\r\n"
    "Content-Length: 12\r\n\r\n"
    "hello proxy!";

TEST_F(HttpSessionTest, ThroughAProxyThatAsksForNegotiate) {
  NegotiateProxy proxy("dGVzdC10b2tlbg==", kNegotiateChallenge);
  peer_.SetScript([](const HttpsWebServicePeer::Request&) { return Answer{200, {}, R"({"via":"negotiate"})"}; });
  std::string spn;
  LogCapture log("PocoHttpsClientSession");
  LogCapture sessionLog("HttpSession");
  {
    const auto session = MakeSession(peer_.Url("/api"));
    session->SetNegotiateTokenProvider(std::make_unique<TestTokenProvider>("dGVzdC10b2tlbg==", &spn));
    session->SetProxy(TcpProxyConfig(proxy.Uri(), "proxy.example"));
    const Outcome outcome = Run(*session, "GET", AtPath("tunnelled"));
    ASSERT_FALSE(outcome.error) << outcome.Failure<std::exception>().what;
    EXPECT_EQ(outcome.value.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("via"), "negotiate");
  }
  EXPECT_EQ(spn, "HTTP/proxy.example");
  const std::vector<NegotiateProxy::Connect> connects = proxy.Connects();
  ASSERT_EQ(connects.size(), 2u);
  // The 407's body was read off, so the token went on the same connection.
  EXPECT_EQ(connects[0].connection, connects[1].connection);
  const std::string target = "localhost:" + std::to_string(peer_.Port());
  EXPECT_EQ(connects[0].target, target);
  EXPECT_EQ(connects[0].Header("Host"), target);
  EXPECT_EQ(connects[0].Header("Proxy-Connection"), "Keep-Alive");
  EXPECT_EQ(connects[0].Header("Proxy-Authorization"), "");
  EXPECT_EQ(connects[1].Header("Proxy-Authorization"), "Negotiate dGVzdC10b2tlbg==");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_GT(log.Count("Proxy tunnel to " + target + " established"), 0) << log.Joined();
  EXPECT_GT(log.Count("Negotiate token generated (16 bytes base64)"), 0) << log.Joined();
  EXPECT_EQ(log.Count("dGVzdC10b2tlbg=="), 0) << log.Joined();
  EXPECT_EQ(sessionLog.Count("dGVzdC10b2tlbg=="), 0) << sessionLog.Joined();
}

TEST_F(HttpSessionTest, NegotiateRefusals) {
  struct Case {
    const char* name;
    std::string challenge;
    std::string refusal;
    std::optional<std::string> token;
    bool attach;
    std::string message;
    size_t connects;
  };
  const std::string basicOnly =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string noHeader = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  const std::string again = kNegotiateChallenge;
  const Case cases[] = {
      {"basic only", basicOnly, "", "tok", true,
       "Cannot establish proxy connection: no supported auth scheme in Proxy-Authenticate headers", 1},
      {"no header", noHeader, "", "tok", true,
       "Cannot establish proxy connection: 407 without Proxy-Authenticate header", 1},
      {"no token", again, "", std::nullopt, true,
       "Cannot establish proxy connection: Negotiate token generation failed for SPN HTTP/127.0.0.1", 1},
      {"second 407", again, "", "wrong", true, "Cannot establish proxy connection: Proxy Authentication Required",
       2},
      {"second 403", again, forbidden, "wrong", true, "Cannot establish proxy connection: Forbidden", 2},
      {"first 403", forbidden, "", "tok", true, "Cannot establish proxy connection: Forbidden", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiateProxy proxy("right", c.challenge, c.refusal);
    const auto session = MakeSession(peer_.Url("/api"));
    if (c.attach) {
      session->SetNegotiateTokenProvider(std::make_unique<TestTokenProvider>(c.token));
    }
    session->SetProxy(TcpProxyConfig(proxy.Uri(), ""));
    const Outcome outcome = Run(*session, "GET", AtPath("x"));
    try {
      std::rethrow_exception(outcome.error);
    } catch (const Poco::Net::HTTPException& e) {
      EXPECT_EQ(e.message(), c.message);
    } catch (...) {
      ADD_FAILURE() << DescribeCurrentException();
    }
    EXPECT_EQ(proxy.Connects().size(), c.connects);
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(HttpSessionTest, AProxyThatLetsTheFirstConnectThroughGetsNoToken) {
  NegotiateProxy proxy("unused", "");
  const auto session = MakeSession(peer_.Url("/api"));
  session->SetNegotiateTokenProvider(std::make_unique<TestTokenProvider>("never-sent"));
  session->SetProxy(TcpProxyConfig(proxy.Uri(), ""));
  ASSERT_FALSE(Run(*session, "GET", AtPath("x")).error);
  ASSERT_EQ(proxy.Connects().size(), 1u);
  EXPECT_EQ(proxy.Connects()[0].Header("Proxy-Authorization"), "");
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// Without a token source the session is Poco's own: its CONNECT meets the
// 407 and fails as Poco reports it, with no second CONNECT.
TEST_F(HttpSessionTest, WithoutAProviderNegotiateIsNotAnswered) {
  NegotiateProxy proxy("right", kNegotiateChallenge);
  const auto session = MakeSession(peer_.Url("/api"));
  session->SetProxy(TcpProxyConfig(proxy.Uri(), ""));
  const Outcome outcome = Run(*session, "GET", AtPath("x"));
  EXPECT_TRUE(outcome.Failure<Poco::Net::HTTPException>().thrown);
  EXPECT_EQ(proxy.Connects().size(), 1u);
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
