// Cost of a log line: below the logger's level (one comparison, no piece
// evaluated) and above it, into a sink that drops the line so the disk does
// not dominate.
#include "Common/Logging/Logger.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <benchmark/benchmark.h>

#include "Common/Logging/LoggingSystem.h"

namespace {

const std::string kPath = "/var/cache/orvik/blocks/0001";

void BM_LogLineDisabled(benchmark::State& state) {
  const Logger logger("BenchDisabled");
  logger.GetLogger().setLevel(Poco::Message::PRIO_WARNING);
  int64_t value = 0;
  for (auto _ : state) {
    ORVIK_LOG_DEBUG(logger, "Read " << ++value << " bytes from " << kPath);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LogLineDisabled);

// For comparison: the library's own inline level check.
void BM_LibraryLevelCheckDisabled(benchmark::State& state) {
  Poco::Logger& logger = Poco::Logger::get("BenchLibraryDisabled");
  logger.setLevel(Poco::Message::PRIO_WARNING);
  int64_t value = 0;
  for (auto _ : state) {
    if (logger.debug()) {
      logger.debug("Read " + std::to_string(++value) + " bytes from " + kPath);
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_LibraryLevelCheckDisabled);

// Stream, format with the default pattern and hand to the sinks on the calling
// thread (asynchronous channel bypassed), the only sink dropping the line.
void BM_LogLineEnabledSync(benchmark::State& state) {
  auto& logging = LoggingSystem::Instance();
  LoggingSystem::CloseChannels();
  LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
  logging.GetLogger().setLevel(Poco::Message::PRIO_FATAL);  // silences SetAsync's own line
  logging.SetAsync(false);
  const Logger logger("BenchEnabledSync");
  logger.GetLogger().setLevel(Poco::Message::PRIO_TRACE);
  int64_t value = 0;
  for (auto _ : state) {
    ORVIK_LOG_INFO(logger, "Read " << ++value << " bytes from " << kPath);
  }
  logging.SetAsync(true);
}
BENCHMARK(BM_LogLineEnabledSync);

// What the writing thread pays with the asynchronous channel: streaming the
// line and queueing the message. The background thread formats and drops it.
void BM_LogLineEnabledAsync(benchmark::State& state) {
  LoggingSystem::Instance();
  LoggingSystem::CloseChannels();
  LoggingSystem::AddChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel));
  const Logger logger("BenchEnabledAsync");
  logger.GetLogger().setLevel(Poco::Message::PRIO_TRACE);
  int64_t value = 0;
  for (auto _ : state) {
    ORVIK_LOG_INFO(logger, "Read " << ++value << " bytes from " << kPath);
  }
}
// A fixed count keeps the queue (drained behind the writer) bounded.
BENCHMARK(BM_LogLineEnabledAsync)->Iterations(200000);

// Counts the lines that reach the sinks, so that a writer can wait until the
// background thread has formatted and delivered everything it queued.
class CountingChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& /*message*/) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    if (delivered_ >= awaited_) {
      reached_.notify_all();
    }
  }

  void Await(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = count;
    reached_.wait(lock, [&] { return delivered_ >= awaited_; });
  }

  uint64_t Delivered() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  uint64_t delivered_ = 0;
  uint64_t awaited_ = UINT64_MAX;
};

// Sustained rate of the asynchronous path: each iteration writes a burst of
// lines and waits until the background thread has formatted and delivered
// all of them, so the queue's drain is inside the measurement.
void BM_LogLineEnabledAsyncSustained(benchmark::State& state) {
  constexpr int kBurst = 10000;
  LoggingSystem::Instance();
  LoggingSystem::CloseChannels();
  Poco::AutoPtr<CountingChannel> counter(new CountingChannel);
  LoggingSystem::AddChannel(counter);
  const Logger logger("BenchEnabledAsyncSustained");
  logger.GetLogger().setLevel(Poco::Message::PRIO_TRACE);
  int64_t value = 0;
  for (auto _ : state) {
    const uint64_t target = counter->Delivered() + kBurst;
    for (int i = 0; i < kBurst; ++i) {
      ORVIK_LOG_INFO(logger, "Read " << ++value << " bytes from " << kPath);
    }
    counter->Await(target);
  }
  LoggingSystem::CloseChannels();
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel("items = lines delivered");
}
BENCHMARK(BM_LogLineEnabledAsyncSustained)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
