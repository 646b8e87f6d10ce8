// The fetcher over HTTPS, as the client reaches the web service: the TLS
// context of the process's SSL manager, directly and through tinyproxy's
// CONNECT tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "HttpsTestServer.h"
#include "InheritedDescriptors.h"
#include "TinyProxy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

// Member order matters: the server is built before the constructor body asks for its CA file and
// port, and it is destroyed after the actor system whose fetchers talk to it.
class WebServiceFetcherHttpsTest : public ::testing::Test {
 protected:
  WebServiceFetcherHttpsTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    // The client context trusts the test CA only, and verifies the name.
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                             server_.CaFile(), Poco::Net::Context::VERIFY_RELAXED);
    // With this handler a certificate that fails verification ends the handshake. The argument
    // false registers it for errors on the client side.
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
    // The SSL manager is one per process, so each test sets the client context again from its own
    // server's CA file. The fetcher is handed no context and relies on this having run before its
    // first exchange.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
  }
  // Stops the actors while the members they use still exist, because the body runs before any
  // member is destroyed.
  ~WebServiceFetcherHttpsTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef Start(const std::string& name, const std::string& proxyOverride) {
    const std::string address = "https://localhost:" + std::to_string(server_.Port());
    return system_.CreateActorOf(system_.GetDispatcher(), name, [=] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", proxyOverride, ""));
    });
  }

  // The server's echo path returns the body, so the JSON sent here is also the answer the test
  // reads.
  static FetchParams Echo() {
    FetchParams params;
    params.method = "PUT";
    params.path = "echo";
    params.body = R"({"a":1,"b":"two"})";
    return params;
  }

  HttpsTestServer server_{ORVIK_HTTPS_TEST_SERVER};
  ActorSystem system_;
};

TEST_F(WebServiceFetcherHttpsTest, AnswersComeBackDirectlyAndThroughTheProxysTunnel) {
  ASSERT_TRUE(server_.Ready());
  TinyProxy proxy;
  ASSERT_TRUE(proxy.Ready());
  // The route serves as proxy override and as part of the actor's name, which gives the two
  // fetchers different names.
  for (const std::string& route : {std::string("DIRECT"), proxy.Uri()}) {
    SCOPED_TRACE(route);
    ActorRef fetcher = Start("WebServiceFetcher " + route, route);
    const JsonObjectPtr answer = CallExternal(0, fetcher, &WebServiceFetcherBase::Fetch, Echo());
    EXPECT_EQ(answer->getValue<int>("a"), 1);
    EXPECT_EQ(answer->getValue<std::string>("b"), "two");
  }
}

// Whether a TCP connection to `port` stands on this machine (the system's
// table of connections): the only one to the test's server is the test's.
bool ConnectedTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "01") {
      return true;
    }
  }
  return false;
}

// A child started while an exchange holds its connection (the server sends
// no answer) inherits none of the exchange's descriptors, over HTTPS and
// plain HTTP alike.
TEST_F(WebServiceFetcherHttpsTest, AChildStartedDuringAnExchangeInheritsNoneOfItsDescriptors) {
  ASSERT_TRUE(server_.Ready());
  HttpsTestServer plain(ORVIK_HTTPS_TEST_SERVER, true);
  ASSERT_TRUE(plain.Ready());
  // Taken with both servers running but before any exchange, so whatever their start left behind
  // is not blamed on the fetcher.
  const std::vector<std::string> before = test_support::InheritedDescriptors();
  for (const auto& [scheme, port] : {std::pair<std::string, uint16_t>("https", server_.Port()),
                                     std::pair<std::string, uint16_t>("http", plain.Port())}) {
    SCOPED_TRACE(scheme);
    const std::string address = scheme + "://localhost:" + std::to_string(port);
    ActorRef fetcher = system_.CreateActorOf(system_.GetDispatcher(), "Stalled " + scheme, [address] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   std::chrono::seconds(3));
    });
    FetchParams params;
    params.method = "GET";
    params.path = "stall-headers";
    // The call blocks until the fetcher gives up after three seconds, hence the thread.
    // EXPECT_ANY_THROW also keeps the exception from leaving the thread, which would end the
    // process.
    std::thread exchange([&] { EXPECT_ANY_THROW(CallExternal(0, fetcher, &WebServiceFetcherBase::Fetch, params)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!ConnectedTo(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Kept in a variable because the connection is gone once the exchange has been joined.
    const bool connected = ConnectedTo(port);
    // Has to run between connecting and the time-out, while the exchange still holds its socket.
    const std::vector<std::string> during = test_support::InheritedDescriptors();
    // Comes before the assertion, which returns from the test on failure: destroying a thread that
    // is still joinable calls std::terminate.
    exchange.join();
    ASSERT_TRUE(connected) << "the exchange never connected";
    for (const std::string& target : during) {
      // Looks in one direction only: a descriptor that has disappeared since `before` is no
      // failure, a new one is.
      EXPECT_NE(std::find(before.begin(), before.end(), target), before.end()) << "a child inherited " << target;
    }
  }
}

}  // namespace
