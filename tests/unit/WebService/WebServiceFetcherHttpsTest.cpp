// The fetcher over HTTPS, as the client reaches the web service: the TLS
// context of the process's SSL manager, directly and through tinyproxy's
// CONNECT tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
#include "TinyProxy.h"
#include "WebService/WebServiceFetcher.h"
#include "TestDeadline.h"

namespace {

class WebServiceFetcherHttpsTest : public ::testing::Test {
 protected:
  WebServiceFetcherHttpsTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    // The client context trusts the test CA only, and verifies the name.
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                             server_.CaFile(), Poco::Net::Context::VERIFY_RELAXED);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
  }
  ~WebServiceFetcherHttpsTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef Start(const std::string& name, const std::string& proxyOverride) {
    const std::string address = "https://localhost:" + std::to_string(server_.Port());
    return system_.CreateActorOf(system_.GetDispatcher(), name, [=] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", proxyOverride, ""));
    });
  }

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
  for (const std::string& route : {std::string("DIRECT"), proxy.Uri()}) {
    SCOPED_TRACE(route);
    ActorRef fetcher = Start("WebServiceFetcher " + route, route);
    const JsonObjectPtr answer = CallExternal(0, fetcher, &WebServiceFetcherBase::Fetch, Echo());
    EXPECT_EQ(answer->getValue<int>("a"), 1);
    EXPECT_EQ(answer->getValue<std::string>("b"), "two");
  }
}

}  // namespace
