// bench-links: Compat
// A 4 MiB GET over HTTPS through the HTTP client (its multi-handle thread, a
// response stream over the caller's buffer, the completion hand-off) against
// curl's easy interface fetching the same object from the same server into
// the same kind of buffer. Both keep their connection open between
// iterations, so each side measures one request on a warm connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <iostream>
#include <memory>
#include <string>

#include "Common/Buffers/MemRangeStreamBuf.h"
#include "Compat/Http/CurlHttpClient.h"
#include "CurlMemory.h"
#include "HttpsTestServer.h"

namespace {

constexpr size_t kObjectSize = 4 << 20;

HttpsTestServer& Server() {
  static HttpsTestServer server(ORVIK_HTTPS_TEST_SERVER);
  return server;
}

std::string ObjectUrl() { return Server().Url("/object/" + std::to_string(kObjectSize)); }

class MemStream : public std::iostream {
 public:
  explicit MemStream(MemRange range) : std::iostream(nullptr), buffer_(range) { rdbuf(&buffer_); }

 private:
  MemRangeStreamBuf buffer_;
};

void BM_Get4MiB_CurlHttpClient(benchmark::State& state) {
  if (!Server().Ready()) {
    state.SkipWithError("test server did not start");
    return;
  }
  Aws::Client::ClientConfiguration configuration;
  configuration.caFile = Server().CaFile();
  configuration.maxConnections = 1;
  Aws::Http::CurlHttpClient client(configuration);
  std::string buffer(kObjectSize, '\0');
  const Aws::Http::URI uri(ObjectUrl());
  for (auto _ : state) {
    auto request = std::make_shared<Aws::Http::HttpRequest>(uri, Aws::Http::HttpMethod::HTTP_GET);
    request->SetResponseStreamFactory([&buffer] { return new MemStream(MemRange(buffer.data(), buffer.size())); });
    const auto response = client.MakeRequest(request);
    if (response->HasClientError() || response->GetResponseCode() != Aws::Http::HttpResponseCode::OK) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

void BM_Get4MiB_CurlEasy(benchmark::State& state) {
  if (!Server().Ready()) {
    state.SkipWithError("test server did not start");
    return;
  }
  std::string buffer(kObjectSize, '\0');
  bench_support::Memory sink{buffer.data(), buffer.size(), 0};
  CURL* easy = curl_easy_init();
  const std::string url = ObjectUrl();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, Server().CaFile().c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench_support::IntoMemory);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    sink.used = 0;
    long code = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

BENCHMARK(BM_Get4MiB_CurlHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Get4MiB_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
