// bench-links: Daemon Client KelsumClient Proxy Actors Common
// The daemon's link and unlink of an in-memory kelsum against the in-memory
// kelsum client's own start and stop, timed in turns within each iteration
// so that a loaded machine weighs on both alike. The link adds what the
// daemon builds around the client: settings, the root directory, the actor
// system with its transport, the rendezvous registration and the client
// composition root, all taken down again by the unlink.
//
//   LinkUnlinkVsClientStartStop  one link and unlink, one start and stop per
//                                iteration; daemon_ns and client_ns are
//                                their mean times, ratio daemon over client
//
//   bench_DaemonLink
#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/MemFileSystemClient.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Daemon/Daemon.h"
#include "Rest/RestfulService.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Nanoseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

class ApplicationHost : public OrvikServiceBase {
 public:
  bool IsService() override { return false; }
  bool PersistCredentials(const LinkToFileSystemParams& /*params*/, const SecureString* /*secret*/) override {
    return false;
  }
};

// A started daemon whose links make the in-memory kelsum, its REST service
// on an ephemeral port of 127.0.0.1.
struct BenchDaemon {
  BenchDaemon() {
    directory = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvik-bench-%%%%-%%%%");
    configuration->add(dictionary, 0, true);
    dictionary->setString("system.osArchitecture", "x86_64");
    dictionary->setString("system.nodeName", "bench");
    dictionary->setString("system.pid", "1");
    dictionary->setString("system.currentDir", "/tmp");
    dictionary->setString("application.executableBaseName", "orvik-bench");
    dictionary->setString("configPath", (directory / "config").string());
    dictionary->setString("rootPath", (directory / "root").string());
    dictionary->setString("restEndpoint", "127.0.0.1");
    dictionary->setString("portFinderEndpoint", "127.0.0.1:0");
    dictionary->setString("logLevel", "warning");
    dictionary->setString("rendezvousAddress", "127.0.0.1:1");
    dictionary->setString("memfs", "true");
    dictionary->setString(Daemon::kRestSecretSetting, "bench-secret");
    daemon = std::make_unique<Daemon>(
        configuration.get(), &host, nullptr,
        [](const std::string& address, uint16_t port, const std::string& name) {
          return std::make_unique<RestfulService>(address, port, name);
        },
        [](const std::string& name, const std::string&) { return CreateProxyResolver(name, "DIRECT"); },
        [](Poco::Util::LayeredConfiguration*) {});
    daemon->Start();
  }
  ~BenchDaemon() {
    daemon.reset();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(directory, ignored);
  }

  boost::filesystem::path directory;
  ApplicationHost host;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration = new Poco::Util::LayeredConfiguration();
  Poco::AutoPtr<Poco::Util::MapConfiguration> dictionary = new Poco::Util::MapConfiguration();
  std::unique_ptr<Daemon> daemon;
};

void BM_LinkUnlinkVsClientStartStop(benchmark::State& state) {
  BenchDaemon daemon;
  LinkToFileSystemParams params;
  params.fileSystemName = "bench-kelsum";
  params.principal.name = "bench";
  params.noMount = true;

  ActorSystem system{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  MemFileSystemClientSettings settings;
  settings.actorSystem = &system;
  settings.fileSystemName = "bench-kelsum";
  MemFileSystemClient client(settings);

  int64_t daemonTotal = 0;
  int64_t clientTotal = 0;
  for (auto _ : state) {
    const Clock::time_point linkStart = Clock::now();
    std::future<void> link = daemon.daemon->LinkToFS(params);
    link.get();
    std::future<void> unlink = daemon.daemon->UnlinkFromFS();
    unlink.get();
    const Clock::time_point clientStart = Clock::now();
    client.Start({}, {});
    client.Stop();
    const Clock::time_point end = Clock::now();
    daemonTotal += Nanoseconds(clientStart - linkStart);
    clientTotal += Nanoseconds(end - clientStart);
  }
  const auto count = static_cast<double>(state.iterations());
  state.counters["daemon_ns"] = static_cast<double>(daemonTotal) / count;
  state.counters["client_ns"] = static_cast<double>(clientTotal) / count;
  state.counters["ratio"] =
      clientTotal != 0 ? static_cast<double>(daemonTotal) / static_cast<double>(clientTotal) : 0;
  state.SetItemsProcessed(state.iterations());
}
// Each iteration builds and stops two kelsums; a fixed count keeps the run short.
BENCHMARK(BM_LinkUnlinkVsClientStartStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
