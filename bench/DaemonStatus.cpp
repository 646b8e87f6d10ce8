// bench-links: Daemon DevSupport
// Latency of the daemon's "status" document over the local REST API, idle
// and while the daemon is busy: while a link is held with the daemon mutex
// (as a link waiting for a peer that does not answer), while another thread
// keeps taking the daemon mutex, and while another local client keeps the
// "app" handler busy with "info" requests. Every run sends the same request on a
// kept-alive connection made before the timed loop.
#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/LoggingSystem.h"
#include "Daemon/Daemon.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "Rest/RestfulService.h"

namespace {

constexpr char kSecret[] = "bench-secret";

class ApplicationHost : public OrvikServiceBase {
 public:
  bool IsService() override { return false; }
  bool PersistCredentials(const LinkToFileSystemParams& /*params*/, const SecureString* /*secret*/) override {
    return false;
  }
};

// One started daemon for the whole program, its REST service on an
// ephemeral port of 127.0.0.1.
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
    dictionary->setString(Daemon::kRestSecretSetting, kSecret);
    daemon = std::make_unique<Daemon>(
        configuration.get(), &host, nullptr,
        [](const std::string& address, uint16_t port, const std::string& name) {
          return std::make_unique<RestfulService>(address, port, name);
        },
        nullptr, [](Poco::Util::LayeredConfiguration*) {});
    daemon->Start();
    port = std::dynamic_pointer_cast<RestfulService>(daemon->GetRestService())->GetPort();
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
  uint16_t port = 0;
};

BenchDaemon& Shared() {
  static BenchDaemon* const daemon = new BenchDaemon();
  return *daemon;
}

// One GET on a kept-alive session; false unless 200.
bool Get(Poco::Net::HTTPClientSession& session, const std::string& path) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  request.setKeepAlive(true);
  request.set("Authorization", std::string("Bearer ") + kSecret);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  std::string text;
  Poco::StreamCopier::copyToString(body, text);
  benchmark::DoNotOptimize(text);
  return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK;
}

void MeasureStatus(benchmark::State& state, BenchDaemon& daemon) {
  Poco::Net::HTTPClientSession session("127.0.0.1", daemon.port);
  session.setKeepAlive(true);
  for (auto _ : state) {
    if (!Get(session, "/app/status")) {
      state.SkipWithError("status failed");
      return;
    }
  }
}

void BM_StatusIdle(benchmark::State& state) {
  BenchDaemon& daemon = Shared();
  daemon.daemon->SetClientState(ClientState::Linking("Linking"));
  MeasureStatus(state, daemon);
}
BENCHMARK(BM_StatusIdle)->UseRealTime();

void BM_StatusWhileALinkIsHeld(benchmark::State& state) {
  BenchDaemon& daemon = Shared();
  DebugPointManager::Enable();
  const auto control = DebugPointManager::Instance().GetControl();
  control->SetCondition("Daemon.HoldLink", std::nullopt);
  LinkToFileSystemParams params;
  params.fileSystemName = "bench-kelsum";
  std::future<void> link = daemon.daemon->LinkToFS(params);
  MeasureStatus(state, daemon);
  control->ResetCondition("Daemon.HoldLink");
  try {
    link.get();
  } catch (const std::exception&) {
    // The link cannot complete here; only its hold was measured.
  }
}
BENCHMARK(BM_StatusWhileALinkIsHeld)->UseRealTime();

void BM_StatusWhileTheDaemonMutexIsBusy(benchmark::State& state) {
  BenchDaemon& daemon = Shared();
  daemon.daemon->SetClientState(ClientState::Linking("Linking"));
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load()) {
      daemon.daemon->SetLogLevel("warning", "BenchBusy", false);
    }
  });
  MeasureStatus(state, daemon);
  done.store(true);
  busy.join();
}
BENCHMARK(BM_StatusWhileTheDaemonMutexIsBusy)->UseRealTime();

void BM_StatusWhileAnotherRouteIsBusy(benchmark::State& state) {
  BenchDaemon& daemon = Shared();
  daemon.daemon->SetClientState(ClientState::Linking("Linking"));
  std::atomic<bool> done{false};
  std::thread busy([&] {
    Poco::Net::HTTPClientSession session("127.0.0.1", daemon.port);
    session.setKeepAlive(true);
    while (!done.load()) {
      Get(session, "/app/info");
    }
  });
  MeasureStatus(state, daemon);
  done.store(true);
  busy.join();
}
BENCHMARK(BM_StatusWhileAnotherRouteIsBusy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
