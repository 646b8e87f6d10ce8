// bench-links: HttpStore ConfigManager
// The HTTP store against curl's own transfers of the same bytes from the same
// nginx on 127.0.0.1, in the same run: 4 MiB ranged reads of a 16 MiB file,
// one at a time and eight at once. The store builds the ranged GET, runs it
// on a thread of its pool into the caller's memory and completes an actor
// query; curl's easy interface copies into the same kind of buffer. Both
// sides read the same four ranges in turn, from buffers made before the
// timed loop.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchMain.h"
#include "Common/Buffers/MutableBuffer.h"
#include "CurlMemory.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "NginxPeer.h"
#include "UnservedConfigManager.h"

namespace {

using bench_support::IntoMemory;
using bench_support::Memory;

constexpr size_t kReadSize = 4 << 20;
constexpr size_t kFileSize = 4 * kReadSize;
constexpr int kParallel = 8;

class Settings : public UnservedConfigManager {
 public:
  Config::SettingList RegisterObserver(const std::string&, const std::string&) override {
    return {Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{1})};
  }
};

struct Runtime {
  Runtime()
      : peer(ORVIK_NGINX),
        system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(std::thread::hardware_concurrency()))) {
    AwsSdkManager::InitApi();
    std::mt19937 random(1);
    std::string bytes(kFileSize, '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random());
    }
    peer.Put("file.bin", bytes);
    settings = system.CreateActorOf(system.GetDispatcher(), "Settings", [] { return new Settings(); });
    const HttpClientParams params;
    store = system.CreateActorOf(system.GetDispatcher(), "HttpStore", [this, params] {
      return new HttpStore(ObjectStoreConcurrency{kParallel, kParallel}, params, std::nullopt, settings);
    });
  }
  test_support::NginxPeer peer;
  ActorSystem system;
  ActorRef settings;
  ActorRef store;
};

// Made by the first benchmark that needs it and torn down after the last,
// before the process ends: its actors' threads, still running at the exit,
// would meet the process's statics as they are destroyed.
std::unique_ptr<Runtime> runtime;

Runtime& TheRuntime() {
  if (runtime == nullptr) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

/// One ranged read with curl's easy interface, reusing its connection.
class Easy {
 public:
  Easy() : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &IntoMemory);
  }
  ~Easy() { curl_easy_cleanup(easy_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  bool Get(const std::string& url, uint64_t offset, Memory& memory) {
    memory.used = 0;
    const std::string range = std::to_string(offset) + "-" + std::to_string(offset + memory.size - 1);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &memory);
    long code = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 206 &&
           memory.used == memory.size;
  }

 private:
  CURL* easy_;
};

bool StoreGet(const std::string& url, uint64_t offset, BasicMutableBuffer& buffer) {
  const MemRange read = CallExternal(0, TheRuntime().store, &HttpObjectStore::GetObject, url,
                                     std::optional<std::string>(), &buffer, offset, GetObjectOptions());
  return read.Size() == kReadSize;
}

void BM_RangedRead4MiB_CurlEasy(benchmark::State& state) {
  const std::string url = TheRuntime().peer.Url("/file.bin");
  std::vector<char> buffer(kReadSize);
  Memory memory{buffer.data(), buffer.size(), 0};
  Easy easy;
  uint64_t turn = 0;
  for (auto _ : state) {
    if (!easy.Get(url, (turn++ % 4) * kReadSize, memory)) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void BM_RangedRead4MiB_HttpStore(benchmark::State& state) {
  const std::string url = TheRuntime().peer.Url("/file.bin");
  std::vector<char> memory(kReadSize);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  uint64_t turn = 0;
  for (auto _ : state) {
    if (!StoreGet(url, (turn++ % 4) * kReadSize, buffer)) {
      state.SkipWithError("GET failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

// Eight reads at once per iteration: eight threads of curl, eight calls in
// flight at the store (its pool has eight threads).
void BM_RangedRead4MiBx8_CurlEasy(benchmark::State& state) {
  const std::string url = TheRuntime().peer.Url("/file.bin");
  std::vector<std::vector<char>> buffers(kParallel, std::vector<char>(kReadSize));
  std::vector<std::unique_ptr<Easy>> easies;
  for (int i = 0; i < kParallel; ++i) {
    easies.push_back(std::make_unique<Easy>());
  }
  for (auto _ : state) {
    std::vector<std::future<bool>> reads;
    for (int i = 0; i < kParallel; ++i) {
      reads.push_back(std::async(std::launch::async, [&, i] {
        Memory memory{buffers[i].data(), buffers[i].size(), 0};
        return easies[i]->Get(url, (i % 4) * kReadSize, memory);
      }));
    }
    for (auto& read : reads) {
      if (!read.get()) {
        state.SkipWithError("GET failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize * kParallel));
}

void BM_RangedRead4MiBx8_HttpStore(benchmark::State& state) {
  const std::string url = TheRuntime().peer.Url("/file.bin");
  std::vector<std::vector<char>> memories(kParallel, std::vector<char>(kReadSize));
  std::vector<std::unique_ptr<BasicMutableBuffer>> buffers;
  for (auto& memory : memories) {
    buffers.push_back(std::make_unique<BasicMutableBuffer>(memory.data(), memory.size()));
  }
  for (auto _ : state) {
    std::vector<std::future<bool>> reads;
    for (int i = 0; i < kParallel; ++i) {
      reads.push_back(
          std::async(std::launch::async, [&, i] { return StoreGet(url, (i % 4) * kReadSize, *buffers[i]); }));
    }
    for (auto& read : reads) {
      if (!read.get()) {
        state.SkipWithError("GET failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize * kParallel));
}

BENCHMARK(BM_RangedRead4MiB_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RangedRead4MiB_HttpStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RangedRead4MiBx8_CurlEasy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RangedRead4MiBx8_HttpStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
