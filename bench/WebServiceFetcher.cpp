// bench-links: WebService Actors Common Proxy Platform Poco::NetSSL Poco::Net Poco::JSON Poco::Foundation
// One web-service round trip through the fetcher actor (the call message,
// the trace id and headers, the exchange on the fetcher's own thread, the
// JSON answer handed back) against a raw Poco HTTPS request of the same PUT
// with the same body to the same server, parsed the same way. Each side opens
// a new TLS connection per request, as the fetcher does for every call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "HttpsTestServer.h"
#include "WebService/WebServiceFetcher.h"

namespace {

const std::string kBody = R"({"accessToken":"abc","expiresIn":3600,"scopes":["read","write"]})";

HttpsTestServer& Server() {
  static HttpsTestServer server(ORVIK_HTTPS_TEST_SERVER);
  return server;
}

// The client context both sides use: the test CA, verified.
Poco::Net::Context::Ptr ClientContext() {
  static const Poco::Net::Context::Ptr context = [] {
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr made = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                          Server().CaFile(), Poco::Net::Context::VERIFY_RELAXED);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, made);
    return made;
  }();
  return context;
}

void BM_RoundTrip_WebServiceFetcher(benchmark::State& state) {
  if (!Server().Ready()) {
    state.SkipWithError("test server did not start");
    return;
  }
  ClientContext();
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  const std::string address = "https://localhost:" + std::to_string(Server().Port());
  const ActorRef fetcher = system.CreateActorOf(system.GetDispatcher(), "WebServiceFetcherActor", [=] {
    return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""));
  });
  FetchParams params;
  params.method = "PUT";
  params.path = "echo";
  params.body = kBody;
  for (auto _ : state) {
    const JsonObjectPtr answer = CallExternal(0, fetcher, &WebServiceFetcherBase::Fetch, params);
    benchmark::DoNotOptimize(answer.get());
  }
  system.Stop(std::chrono::seconds(30));
}

void BM_RoundTrip_RawPocoHttps(benchmark::State& state) {
  if (!Server().Ready()) {
    state.SkipWithError("test server did not start");
    return;
  }
  const Poco::Net::Context::Ptr context = ClientContext();
  for (auto _ : state) {
    Poco::Net::HTTPSClientSession session("localhost", Server().Port(), context);
    Poco::Net::HTTPRequest request("PUT", "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(kBody.size()));
    session.sendRequest(request) << kBody;
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    const Poco::JSON::Object::Ptr answer = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
    benchmark::DoNotOptimize(answer.get());
  }
}

BENCHMARK(BM_RoundTrip_RawPocoHttps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_WebServiceFetcher)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
