// Cost of the local REST service: the route lookup every request makes and
// a whole request over loopback (connect, request, reply, close).
#include "Rest/RestfulService.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Rest/HttpHandler.h"

namespace {

class StatsHandler : public HttpHandler {
 public:
  void HttpGet(const std::string& /*path*/, const HttpHeaders& /*headers*/,
               const HttpParameters& /*parameters*/, std::istream* /*in*/,
               std::ostream* out) override {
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

void BM_GetRoundTrip(benchmark::State& state) {
  auto service = MakeService();
  Poco::Net::HTTPClientSession session("127.0.0.1", service->GetPort());
  std::string body;
  for (auto _ : state) {
    Poco::Net::HTTPRequest request("GET", "/v1/component17/stats", "HTTP/1.1");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    body.assign(std::istreambuf_iterator<char>(in), {});
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_GetRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
