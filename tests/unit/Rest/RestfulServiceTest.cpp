#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Rest/HttpHandler.h"
#include "Platform/SecureString.h"
#include "Rest/RestfulService.h"
#include "InheritedDescriptors.h"
#include "RestTestSupport.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

using RestTest::Exchange;
using RestTest::Request;

// Answers every verb with "<name>:<verb>:<path>" unless given a script.
class ProbeHandler : public HttpHandler {
 public:
  using Script = std::function<void(const std::string& verb, const std::string& path, const HttpHeaders& headers,
                                    const HttpParameters& parameters, std::istream* in, std::ostream* out)>;

  explicit ProbeHandler(std::string name = "probe", Script script = nullptr)
      : name_(std::move(name)), script_(std::move(script)) {}

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    Serve("GET", path, headers, parameters, in, out);
  }
  void HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                std::istream* in, std::ostream* out) override {
    Serve("POST", path, headers, parameters, in, out);
  }
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override {
    Serve("PUT", path, headers, parameters, in, out);
  }
  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override {
    Serve("DELETE", path, headers, parameters, in, out);
  }
  void Stop() override {
    if (onStop && !stopSeen_.exchange(true)) {
      onStop();
    }
    HttpHandler::Stop();
    ++stops;
  }
  void OnExiting() override { exitingOrder.push_back(name_); }

  std::atomic<int> stops{0};
  // Runs once, when the first stop begins (before it waits).
  std::function<void()> onStop;
  static inline std::vector<std::string> exitingOrder;

 private:
  void Serve(const char* verb, const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
             std::istream* in, std::ostream* out) {
    if (script_) {
      script_(verb, path, headers, parameters, in, out);
    } else {
      *out << name_ << ":" << verb << ":" << path;
    }
  }

  std::string name_;
  Script script_;
  std::atomic<bool> stopSeen_{false};
};

// Talks HTTP to the service under test on `port_`.
class ServiceClientFixture : public ::testing::Test {
 protected:
  RestTest::RawReply Get(const std::string& target, const std::string& method = "GET") {
    return Exchange(port_, Request(method, target));
  }

  // The service must still serve after whatever a test did to it.
  void ExpectStillServing() {
    const auto reply = Get("/help");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.substr(0, 1), "[");
  }

  uint16_t port_ = 0;
};

// Tests of the service's life cycle: each has a service of its own.
class RestfulServiceTest : public ServiceClientFixture {
 protected:
  void SetUp() override { service_ = std::make_unique<RestfulService>("127.0.0.1", 0, "RestTest"); }

  void StartService() {
    service_->Start();
    port_ = service_->GetPort();
  }

  std::unique_ptr<RestfulService> service_;
};

// Tests of request handling share one running service (a stop costs the
// server's quarter-second accept poll); each test's routes go at its end.
class ServedRequestTest : public ServiceClientFixture {
 protected:
  static void SetUpTestSuite() {
    shared_ = new RestfulService("127.0.0.1", 0, "RestTest");
    shared_->Start();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override { port_ = shared_->GetPort(); }
  void TearDown() override {
    for (const auto& entry : shared_->GetHandlers()) {
      if (entry.first != "help") {
        shared_->EraseHandler(entry.first);
      }
    }
  }

  RestfulService* const service_ = shared_;
  static inline RestfulService* shared_ = nullptr;
};

TEST_F(ServedRequestTest, RepliesAreJsonClosedAndUnsized) {
  for (const char* target : {"/help", "/nowhere"}) {
    const auto reply = Get(target);
    EXPECT_EQ(reply.statusLine, reply.status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reply.headers.at("content-type"), "application/json") << target;
    EXPECT_EQ(Poco::toLower(reply.headers.at("connection")), "close") << target;
    EXPECT_EQ(reply.headers.count("content-length"), 0u) << target;
    EXPECT_EQ(reply.headers.count("transfer-encoding"), 0u) << target;
  }
  EXPECT_EQ(Get("/nowhere").body, "");
}

TEST_F(ServedRequestTest, HelpListsAllRoutesInByteOrder) {
  service_->RegisterHandler("v1/cache", std::make_shared<ProbeHandler>());
  service_->RegisterHandler("Zeta", std::make_shared<ProbeHandler>());
  service_->RegisterHandler("odd\"route\\", std::make_shared<ProbeHandler>());
  EXPECT_EQ(Get("/help").body, "[\n    \"Zeta\",\n    \"help\",\n    \"odd\\\"route\\\\\",\n    \"v1/cache\"\n]");
  // Only GET is served on the help route.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const auto reply = Get("/help", method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method;
  }
}

TEST_F(ServedRequestTest, LongestRouteEndingAtSeparatorWins) {
  service_->RegisterHandler("v1", std::make_shared<ProbeHandler>("v1"));
  service_->RegisterHandler("v1/cache", std::make_shared<ProbeHandler>("cache"));
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/cache/x", 200, "cache:GET:x"},
      {"/v1/cache/a/b?q=1", 200, "cache:GET:a/b"},
      {"/v1/cache", 200, "cache:GET:"},
      {"v1/cache/x", 200, "cache:GET:x"},
      {"/v1/cache%2Fx", 200, "cache:GET:x"},
      {"/v1/other", 200, "v1:GET:other"},
      {"/v1/cachex", 200, "v1:GET:cachex"},
      {"/v1", 200, "v1:GET:"},
      {"/v1/", 200, "v1:GET:"},
      {"/V1", 404, ""},
      {"/v1cache", 404, ""},
      {"//v1", 404, ""},
      {"/", 404, ""},
      {"/help", 200, nullptr},
      {"help", 200, nullptr},
      {"/help/anything", 200, nullptr},
      {"//help", 404, ""},
  };
  for (const auto& c : cases) {
    const auto reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

TEST_F(ServedRequestTest, MethodsChooseVerbsExactly) {
  service_->RegisterHandler("r", std::make_shared<ProbeHandler>("r"));
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    const auto reply = Get("/r/p", method);
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, std::string("r:") + method + ":p");
  }
  for (const char* method : {"OPTIONS", "get", "PATCH", "Delete"}) {
    const auto reply = Get("/r/p", method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method;
  }
  for (const char* method : {"GET", "POST", "OPTIONS", "get"}) {
    const auto reply = Get("/unknown/p", method);
    EXPECT_EQ(reply.status, 404) << method;
    EXPECT_EQ(reply.body, "") << method;
  }
}

class GetOnlyHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    *out << "{}";
  }
};

TEST_F(ServedRequestTest, UnservedVerbsAnswer405) {
  service_->RegisterHandler("g", std::make_shared<GetOnlyHandler>());
  EXPECT_EQ(Get("/g").status, 200);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const auto reply = Get("/g", method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method;
  }
}

TEST_F(ServedRequestTest, FailuresBecomeStatusAndMessage) {
  struct Case {
    const char* path;
    std::function<void()> fail;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"notimpl", [] { ORVIK_THROW(NotImplementedException("Nope."), 1); }, 405, "Nope."},
      {"notfound", [] { ORVIK_THROW(ResourceNotFoundException("No such thing")); }, 404, "No such thing"},
      {"teapot", [] { ORVIK_THROW(HttpErrorException("Short and stout", 418)); }, 418, "Short and stout"},
      {"conflict", [] { ORVIK_THROW(HttpErrorException("Busy", 409), "extra"); }, 409, "Busy"},
      // A kelsum that is not found names its code, one up, beside the text.
      {"nokelsum", [] { ORVIK_THROW(OrvikFsNotFoundException("No kelsum \"k\""), "k"); }, 424,
       R"({"error":"No kelsum \"k\"","errorCode":1})"},
      {"nokelsumcode", [] { ORVIK_THROW(OrvikFsNotFoundException("Gone", 254)); }, 424,
       R"({"error":"Gone","errorCode":255})"},
      {"rawnokelsum", [] { throw OrvikFsNotFoundException("raw424"); }, 400, "raw424"},
      {"invalid", [] { ORVIK_THROW(InvalidArgumentException("Bad value"), "x"); }, 400, "Bad value"},
      {"stdonly", [] { throw std::runtime_error("plain failure"); }, 400, "plain failure"},
      // Unwrapped, the special classes are just standard errors.
      {"rawnotimpl", [] { throw NotImplementedException("raw"); }, 400, "raw"},
      {"rawnotfound", [] { throw ResourceNotFoundException("raw404"); }, 400, "raw404"},
      {"poco", [] { throw Poco::InvalidArgumentException("poco text"); }, 400, "Invalid argument (poco text)"},
  };
  std::map<std::string, std::function<void()>> failures;
  for (const auto& c : cases) {
    failures[c.path] = c.fail;
  }
  service_->RegisterHandler(
      "fail", std::make_shared<ProbeHandler>(
                  "fail", [&failures](const std::string&, const std::string& path, const HttpHandler::HttpHeaders&,
                                      const HttpParameters&, std::istream*, std::ostream* out) {
                    *out << "partial output that must not be sent";
                    failures.at(path)();
                  }));
  for (const auto& c : cases) {
    const auto reply = Get(std::string("/fail/") + c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json") << c.path;
    ExpectStillServing();
  }
  EXPECT_EQ(Get("/fail/teapot").statusLine, "HTTP/1.1 418 I'm a Teapot");
}

TEST_F(ServedRequestTest, HandlerReceivesParametersHeadersAndBody) {
  HttpParameters seenParameters;
  HttpHandler::HttpHeaders seenHeaders;
  std::string seenBody;
  service_->RegisterHandler(
      "echo", std::make_shared<ProbeHandler>(
                  "echo", [&](const std::string&, const std::string&, const HttpHandler::HttpHeaders& headers,
                              const HttpParameters& parameters, std::istream* in, std::ostream*) {
                    seenParameters = parameters;
                    seenHeaders = headers;
                    seenBody.assign(std::istreambuf_iterator<char>(*in), {});
                  }));
  const auto reply = Exchange(port_, Request("POST", "/echo/x?b=1&a=two+words&b=%26%3D&flag",
                                             "X-Custom-Header: Value\r\nOrigin: http://example\r\n", "{\"k\": 1}"));
  EXPECT_EQ(reply.status, 200);
  const HttpParameters expected = {{"b", "1"}, {"a", "two words"}, {"b", "&="}, {"flag", ""}};
  EXPECT_EQ(seenParameters, expected);
  EXPECT_EQ(seenBody, "{\"k\": 1}");
  const std::pair<std::string, std::string> custom{"X-Custom-Header", "Value"};
  EXPECT_NE(std::find(seenHeaders.begin(), seenHeaders.end(), custom), seenHeaders.end());
  ASSERT_FALSE(seenHeaders.empty());
  EXPECT_EQ(seenHeaders.front().first, "Host");
}

TEST_F(ServedRequestTest, MalformedRequestsGet400AndServiceKeepsServing) {
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"header value too long", "GET /help HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
      {"too many headers",
       [] {
         std::string text = "GET /help HTTP/1.1\r\n";
         for (int i = 0; i < 120; ++i) {
           text += "X-H" + std::to_string(i) + ": v\r\n";
         }
         return text + "\r\n";
       }()},
      {"target too long", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"method too long", std::string(40, 'G') + " /help HTTP/1.1\r\n\r\n"},
      {"bad version", "GET /help HTTP/9.9.9.9\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(port_, c.request).status, 400) << c.what;
    ExpectStillServing();
  }
  // A bad escape reaches the service, which answers with the parser's text.
  const auto reply = Get("/help%zz");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(reply.body, "Bad URI syntax (URI encoding: not a hex digit)");
  ExpectStillServing();
}

TEST_F(ServedRequestTest, VanishingClientsDoNotStopService) {
  service_->RegisterHandler(
      "big",
      std::make_shared<ProbeHandler>(
          "big", [](const std::string&, const std::string&, const HttpHandler::HttpHeaders&, const HttpParameters&,
                    std::istream*, std::ostream* out) { *out << std::string(8 << 20, 'x'); }));
  const Poco::Net::SocketAddress address("127.0.0.1", port_);
  {
    Poco::Net::StreamSocket silent(address);  // connects and closes
  }
  {
    Poco::Net::StreamSocket half(address);
    const std::string part = "GET /help HT";
    half.sendBytes(part.data(), static_cast<int>(part.size()));
  }
  {
    // Leaves before the 8 MB reply is read: the service's writes fail.
    Poco::Net::StreamSocket impatient(address);
    const std::string request = Request("GET", "/big");
    impatient.sendBytes(request.data(), static_cast<int>(request.size()));
    char byte;
    impatient.receiveBytes(&byte, 1);
  }
  ExpectStillServing();
}

TEST_F(ServedRequestTest, LargeBodiesAreServed) {
  service_->RegisterHandler("count",
                            std::make_shared<ProbeHandler>(
                                "count", [](const std::string&, const std::string&, const HttpHandler::HttpHeaders&,
                                            const HttpParameters&, std::istream* in, std::ostream* out) {
                                  std::size_t n = 0;
                                  char buffer[65536];
                                  while (in->read(buffer, sizeof(buffer)) || in->gcount() > 0) {
                                    n += static_cast<std::size_t>(in->gcount());
                                  }
                                  *out << n;
                                }));
  service_->RegisterHandler("ignore", std::make_shared<ProbeHandler>("ignore"));
  const std::string body(4 << 20, 'b');
  auto reply = Exchange(port_, Request("PUT", "/count", "", body));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(body.size()));
  ExpectStillServing();
  reply = Exchange(port_, Request("PUT", "/ignore", "", std::string(16 << 10, 'i')));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ignore:PUT:");
  ExpectStillServing();
}

// ---- Life cycle ---------------------------------------------------------------

TEST_F(RestfulServiceTest, LookupsSucceedOnlyWhileStarted) {
  service_->RegisterHandler("r", std::make_shared<ProbeHandler>());
  std::string path = "/r/x";
  EXPECT_EQ(service_->FindHandler(path), nullptr);
  EXPECT_EQ(path, "/r/x");
  EXPECT_FALSE(service_->IsRunning());

  StartService();
  EXPECT_TRUE(service_->IsRunning());
  EXPECT_NE(service_->FindHandler(path), nullptr);
  EXPECT_EQ(path, "x");

  service_->Stop();
  EXPECT_FALSE(service_->IsRunning());
  path = "/r/x";
  EXPECT_EQ(service_->FindHandler(path), nullptr);
  // The server is gone with the stop.
  EXPECT_THROW(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port_)),
               Poco::Net::ConnectionRefusedException);
  // Other handlers stay registered, neither stopped nor removed.
  EXPECT_EQ(service_->GetHandlers().count("r"), 1u);
  EXPECT_EQ(service_->GetHandlers().count("help"), 0u);
}

// A child process started while the service listens and serves holds none
// of its sockets: it cannot keep the port.
TEST_F(RestfulServiceTest, AChildProcessInheritsNoSocket) {
  // What earlier tests of the process left open is not the service's.
  const std::vector<std::string> before = test_support::InheritedDescriptors();
  StartService();
  ExpectStillServing();
  for (const std::string& target : test_support::InheritedDescriptors()) {
    if (std::find(before.begin(), before.end(), target) == before.end()) {
      EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << target;
    }
  }
}

TEST_F(RestfulServiceTest, PortZeroReportsChosenPort) {
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->GetPort(); }), "Port is not initialized yet.");
  EXPECT_EQ(service_->GetEndpoints(), std::vector<std::string>{"127.0.0.1:0"});
  service_->Listen();
  const uint16_t port = service_->GetPort();
  EXPECT_NE(port, 0);
  EXPECT_EQ(service_->GetEndpoints(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(service_->GetUrls(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
  // Start serves on the socket Listen prepared.
  service_->Start();
  EXPECT_EQ(service_->GetPort(), port);
  port_ = port;
  ExpectStillServing();
}

TEST_F(RestfulServiceTest, CallsInWrongStateFail) {
  service_->Listen();
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->Listen(); }), "Listen has already been called.");
  StartService();
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->Listen(); }),
            "Listen can only be called on an Initialized service.");
  service_->Start();  // no effect
  ExpectStillServing();
  service_->Stop();
  service_->Stop();  // no effect
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->Start(); }), "Cannot Start a stopped service.");
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->Listen(); }),
            "Listen can only be called on an Initialized service.");
}

TEST_F(RestfulServiceTest, StopWithoutStartClosesPreparedSocketAndRefusesRoutes) {
  service_->Listen();
  const uint16_t port = service_->GetPort();
  service_->Stop();
  EXPECT_THROW(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port)),
               Poco::Net::ConnectionRefusedException);
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>(
                [&] { service_->RegisterHandler("r", std::make_shared<ProbeHandler>()); }),
            "HTTP handlers cannot be registered after the service is stopped.");
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { service_->UnregisterHandler("r"); }),
            "HTTP handlers cannot be unregistered after the service is stopped.");
  service_->Stop();
}

TEST_F(RestfulServiceTest, OnlyLoopbackAddressesAreBound) {
  struct Case {
    const char* address;
    bool bound;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"localhost", true}, {"127.0.0.2", true},
      {"0.0.0.0", false},  {"::", false},       {"192.0.2.1", false},
  };
  for (const auto& c : cases) {
    RestfulService service(c.address, 0, "RestTest");
    if (c.bound) {
      EXPECT_NO_THROW(service.Listen()) << c.address;
      continue;
    }
    const auto message = WrappedMessageOf<BindToPortException>([&] { service.Listen(); });
    EXPECT_EQ(message.rfind("bind or listen failed! Details: ", 0), 0u) << message;
    EXPECT_NE(message.find(", endpoint: "), std::string::npos) << message;
    EXPECT_THROW(service.Start(), BindToPortException) << c.address;
    EXPECT_FALSE(service.IsRunning());
  }
}

TEST_F(RestfulServiceTest, PortInUseIsBindFailure) {
  StartService();
  RestfulService second("127.0.0.1", port_, "RestTest");
  const auto message = WrappedMessageOf<BindToPortException>([&] { second.Start(); });
  EXPECT_EQ(message.rfind("bind or listen failed! Details: ", 0), 0u) << message;
  EXPECT_NE(message.find(", endpoint: 127.0.0.1:" + std::to_string(port_)), std::string::npos) << message;
  EXPECT_FALSE(second.IsRunning());
  ExpectStillServing();
}

TEST_F(ServedRequestTest, RegistrationWhileServing) {
  auto first = std::make_shared<ProbeHandler>("first");
  auto second = std::make_shared<ProbeHandler>("second");
  EXPECT_EQ(Get("/r").status, 404);
  service_->RegisterHandler("r", first);
  EXPECT_EQ(Get("/r").body, "first:GET:");
  service_->RegisterHandler("r", second);  // replaces without notice
  EXPECT_EQ(Get("/r").body, "second:GET:");
  EXPECT_EQ(first->stops, 0);

  service_->UnregisterHandler("r");
  EXPECT_EQ(second->stops, 1);
  EXPECT_EQ(Get("/r").status, 404);
  service_->UnregisterHandler("r");  // absent: nothing happens
  EXPECT_EQ(second->stops, 1);

  // A handler still reachable elsewhere refuses once stopped.
  service_->RegisterHandler("again", second);
  const auto reply = Get("/again");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Calling a stopped handler");
}

TEST_F(RestfulServiceTest, HelpRegisteredBeforeStartIsKept) {
  auto own = std::make_shared<ProbeHandler>("own");
  service_->RegisterHandler("help", own);
  StartService();
  EXPECT_EQ(Get("/help").body, "own:GET:");
  service_->Stop();
  // The stop removes whatever serves "help" and stops it.
  EXPECT_EQ(own->stops, 1);
}

TEST_F(ServedRequestTest, UnregisterWaitsForRequestAndKeepsHandlerAlive) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  auto handler = std::make_shared<ProbeHandler>(
      "slow", [&](const std::string&, const std::string&, const HttpHandler::HttpHeaders&, const HttpParameters&,
                  std::istream*, std::ostream* out) {
        entered.set_value();
        releaseFuture.wait();
        *out << "finished";
        finished = true;
      });
  std::weak_ptr<ProbeHandler> weak = handler;
  // The route is gone at once and the handler alive while its request runs;
  // the request goes on once the handler's stop has begun, and the stop
  // returns only after it has finished.
  std::atomic<bool> routeGone{false};
  std::atomic<bool> alive{false};
  handler->onStop = [&] {
    routeGone = service_->GetHandlers().count("slow") == 0;
    alive = !weak.expired();
    release.set_value();
  };
  service_->RegisterHandler("slow", std::move(handler));

  auto request = std::async(std::launch::async, [&] { return Get("/slow"); });
  entered.get_future().wait();
  service_->UnregisterHandler("slow");
  EXPECT_TRUE(finished);
  EXPECT_TRUE(routeGone);
  EXPECT_TRUE(alive);
  const auto reply = request.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_TRUE(weak.expired());
}

// While one request holds the only worker, the others can only wait in the
// server's queue of 64; the next connection is turned away at once. That
// refusal is the first of the waiting connections to end, and no request
// may have been served beside the held one by then.
TEST_F(ServedRequestTest, HandlersRunSideBySideOnABoundedPoolAndAFullQueueRefuses) {
  // As many handlers as the service has workers, each held until all of
  // them run at once: served one at a time, they would never all run.
  constexpr int kWorkers = 8;
  constexpr int kQueued = 64;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  std::vector<std::string> routes;
  for (int i = 0; i < kWorkers; ++i) {
    routes.push_back("hold" + std::to_string(i));
    service_->RegisterHandler(
        routes.back(),
        std::make_shared<ProbeHandler>(routes.back(),
                                       [&](const std::string&, const std::string&, const HttpHandler::HttpHeaders&,
                                           const HttpParameters&, std::istream*, std::ostream* out) {
                                         std::unique_lock<std::mutex> lock(mutex);
                                         ++running;
                                         changed.notify_all();
                                         changed.wait_for(lock, test_support::kDeadline, [&] { return release; });
                                         --running;
                                         *out << "ok";
                                       }));
  }
  std::atomic<int> servedR{0};
  service_->RegisterHandler("r",
                            std::make_shared<ProbeHandler>(
                                "r", [&](const std::string&, const std::string&, const HttpHandler::HttpHeaders&,
                                         const HttpParameters&, std::istream*, std::ostream* out) {
                                  ++servedR;
                                  *out << "ok";
                                }));
  std::vector<std::future<int>> holding;
  for (const std::string& route : routes) {
    holding.push_back(std::async(std::launch::async, [this, route] { return Get("/" + route).status; }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, test_support::kDeadline, [&] { return running == kWorkers; }))
        << running << " of " << kWorkers << " handlers ran at once";
  }

  // Every worker is busy: complete requests wait in the queue up to its
  // bound, and one more is refused.
  std::mutex endedMutex;
  std::condition_variable ended;
  int endedCount = 0;
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < kQueued + 1; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      int status = 0;  // a refused connection ends without a reply
      try {
        status = Get("/r").status;
      } catch (const Poco::Exception&) {
      }
      {
        const std::lock_guard<std::mutex> lock(endedMutex);
        ++endedCount;
      }
      ended.notify_all();
      return status;
    }));
  }
  {
    std::unique_lock<std::mutex> lock(endedMutex);
    EXPECT_TRUE(ended.wait_for(lock, test_support::kDeadline, [&] { return endedCount > 0; }));
  }
  EXPECT_EQ(servedR.load(), 0);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();

  for (auto& reply : holding) {
    EXPECT_EQ(reply.get(), 200);
  }
  int served = 0;
  int refused = 0;
  for (auto& reply : waiting) {
    const int status = reply.get();
    served += status == 200 ? 1 : 0;
    refused += status == 0 ? 1 : 0;
  }
  EXPECT_EQ(served, kQueued);
  EXPECT_EQ(refused, 1);
}

TEST_F(ServedRequestTest, NotifyExitingReachesHandlersInRouteOrder) {
  ProbeHandler::exitingOrder.clear();
  for (const char* route : {"c", "a", "b"}) {
    service_->RegisterHandler(route, std::make_shared<ProbeHandler>(route));
  }
  service_->NotifyExiting();
  EXPECT_EQ(ProbeHandler::exitingOrder, (std::vector<std::string>{"a", "b", "c"}));
  ExpectStillServing();
}

// Handlers are told outside the service's lock, on a copy of the routes, so
// one may leave the service while the others are still being told.
class LeavingHandler : public HttpHandler {
 public:
  LeavingHandler(RestfulService& service, std::string route) : service_(service), route_(std::move(route)) {}
  void OnExiting() override {
    ProbeHandler::exitingOrder.push_back(route_);
    service_.UnregisterHandler(route_);
  }

 private:
  RestfulService& service_;
  const std::string route_;
};

TEST_F(ServedRequestTest, HandlerMayUnregisterItselfWhenToldOfTheExit) {
  ProbeHandler::exitingOrder.clear();
  service_->RegisterHandler("x1", std::make_shared<LeavingHandler>(*service_, "x1"));
  service_->RegisterHandler("x2", std::make_shared<ProbeHandler>("x2"));
  service_->RegisterHandler("x3", std::make_shared<LeavingHandler>(*service_, "x3"));
  service_->NotifyExiting();
  EXPECT_EQ(ProbeHandler::exitingOrder, (std::vector<std::string>{"x1", "x2", "x3"}));
  const auto routes = service_->GetHandlers();
  EXPECT_EQ(routes.count("x1"), 0u);
  EXPECT_EQ(routes.count("x2"), 1u);
  EXPECT_EQ(routes.count("x3"), 0u);
  ExpectStillServing();
}

TEST_F(RestfulServiceTest, StopAbortsAndJoinsRequestInProgress) {
  LogCapture log("RestTest");
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  service_->RegisterHandler("slow",
                            std::make_shared<ProbeHandler>(
                                "slow", [&](const std::string&, const std::string&, const HttpHandler::HttpHeaders&,
                                            const HttpParameters&, std::istream*, std::ostream*) {
                                  entered.set_value();
                                  releaseFuture.wait();
                                  finished = true;
                                }));
  StartService();
  auto request = std::async(std::launch::async, [&] {
    try {
      return Get("/slow");
    } catch (const Poco::Exception&) {
      return RestTest::RawReply{};  // the connection was aborted
    }
  });
  entered.get_future().wait();
  // The stop warns of the connection it is about to join; the request is let
  // go after that, and the stop returns only after it has finished.
  std::thread releaser([&] {
    EXPECT_TRUE(log.WaitFor("Stopping RESTful service with", std::chrono::minutes(5))) << log.Joined();
    release.set_value();
  });
  service_->Stop();
  EXPECT_TRUE(finished);
  releaser.join();
  request.get();
  EXPECT_FALSE(service_->IsRunning());
}

TEST_F(RestfulServiceTest, DestructorStopsRunningService) {
  StartService();
  ExpectStillServing();
  service_.reset();
  EXPECT_THROW(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port_)),
               Poco::Net::ConnectionRefusedException);
}

}  // namespace

namespace {

TEST_F(RestfulServiceTest, ASecretAdmitsOnlyRequestsThatCarryItBesidesTheOpenPaths) {
  EXPECT_THROW(service_->RequireSecret(SecureString(), {}), InvalidArgumentException);
  StartService();
  auto served = std::make_shared<std::atomic<int>>(0);
  service_->RegisterHandler("app", std::make_shared<ProbeHandler>("app", [served](auto&&...) { ++*served; }));
  service_->RequireSecret(SecureString("s3cret"), {"app/open"});
  struct Case {
    std::string target;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"/app/closed", "", 401},
      {"/app/closed", "Authorization: Bearer s3cre\r\n", 401},
      {"/app/closed", "Authorization: Bearer s3cret2\r\n", 401},
      {"/app/closed", "Authorization: Basic s3cret\r\n", 401},
      {"/app/closed", "Authorization: s3cret\r\n", 401},
      {"/app/closed", "Authorization: Bearer s3cret\r\n", 200},
      {"/app/closed", "authorization: Bearer s3cret\r\n", 200},
      {"/app/open", "", 200},
      {"/app/open/deeper", "", 401},
  };
  int admitted = 0;
  for (const Case& c : cases) {
    const auto reply = Exchange(port_, Request("GET", c.target, c.headers));
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "Unauthorized");
    } else {
      ++admitted;
    }
  }
  // A refused request never reaches the handler.
  EXPECT_EQ(served->load(), admitted);
}

}  // namespace
