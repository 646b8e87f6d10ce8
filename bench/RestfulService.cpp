// Cost of the local REST service: the route lookup every request makes and
// a whole request over loopback, beside a bare Poco HTTP server answering the
// same body in the same run. The service's replies are unsized and close
// their connection, so a client asking for keep-alive still reconnects per
// request; the bare server states the length and keeps the connection, which
// shows what that costs (the "connections" counter tells which happened).
#include "Rest/RestfulService.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Rest/HttpHandler.h"

namespace {

class StatsHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    *out << "{\"hits\": 1}";
  }
};

// About as many routes as the client registers.
std::unique_ptr<RestfulService> MakeService() {
  auto service = std::make_unique<RestfulService>("127.0.0.1", 0, "RestBench");
  for (int i = 0; i < 30; ++i) {
    service->RegisterHandler("v1/component" + std::to_string(i), std::make_shared<StatsHandler>());
  }
  service->Start();
  return service;
}

void BM_FindHandler(benchmark::State& state) {
  auto service = MakeService();
  const std::string request = "/v1/component17/stats/detail";
  for (auto _ : state) {
    std::string path = request;
    benchmark::DoNotOptimize(service->FindHandler(path));
  }
}
BENCHMARK(BM_FindHandler);

// The baseline: Poco's server with one handler that writes the same body.
class BareHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& /*request*/, Poco::Net::HTTPServerResponse& response) override {
    static const std::string body = "{\"hits\": 1}";
    response.sendBuffer(body.data(), body.size());
  }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& /*request*/) override {
    return new BareHandler;
  }
};

class BareServer {
 public:
  BareServer()
      : server_(new BareFactory, Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                new Poco::Net::HTTPServerParams) {
    server_.start();
  }
  ~BareServer() { server_.stopAll(true); }
  uint16_t GetPort() const { return server_.port(); }
  int Connections() const { return server_.totalConnections(); }

 private:
  Poco::Net::HTTPServer server_;
};

// Sends GETs to `port` until the state ends; the session reconnects per
// request unless kept alive.
void RunGets(benchmark::State& state, uint16_t port, bool keepAlive) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setKeepAlive(keepAlive);
  std::string body;
  for (auto _ : state) {
    Poco::Net::HTTPRequest request("GET", "/v1/component17/stats", "HTTP/1.1");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    body.assign(std::istreambuf_iterator<char>(in), {});
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || body != "{\"hits\": 1}") {
      state.SkipWithError("request failed");
      break;
    }
  }
}

void BM_GetRoundTrip(benchmark::State& state) {
  auto service = MakeService();
  RunGets(state, service->GetPort(), false);
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

void BM_GetRoundTripKeepAlive(benchmark::State& state) {
  auto service = MakeService();
  RunGets(state, service->GetPort(), true);
}
BENCHMARK(BM_GetRoundTripKeepAlive)->UseRealTime();

void BM_GetRoundTrip_BarePoco(benchmark::State& state) {
  BareServer server;
  RunGets(state, server.GetPort(), false);
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_GetRoundTrip_BarePoco)->UseRealTime();

void BM_GetRoundTripKeepAlive_BarePoco(benchmark::State& state) {
  BareServer server;
  RunGets(state, server.GetPort(), true);
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_GetRoundTripKeepAlive_BarePoco)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
