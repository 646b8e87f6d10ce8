// Cost of a log line: below the logger's level (one comparison, no piece
// evaluated) and above it, into a sink that drops the line so the disk does
// not dominate.
#include "Common/Logging/Logger.h"

#include <string>

#include <Poco/AutoPtr.h>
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

}  // namespace

BENCHMARK_MAIN();
