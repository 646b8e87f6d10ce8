// The latency of a statistics route of the local REST API: GET
// "metastore/stats" over HTTP on 127.0.0.1, answered by the client's
// metadata-store actor (a client store on LMDB synchronising with a hub
// store of the same process), in the same run:
//   - idle: nothing else asks the actor;
//   - loaded: 8 threads read 200 keys through the same actor, one blocking
//     call after another, for as long as the route is timed.
// The statistics call travels above the readers' priority, so the loaded
// time should stay near the idle one.
//
// BM_StatsRoute: the readers call the metadata-store actor directly.
// BM_LinkedStatsRoute: the same route of a whole client as the daemon links
// it (an in-memory kelsum linked through Client, its routes on the local
// REST service), while 8 threads read one file through its file-system
// facade, as the Python module and the REST handlers do.
//
//   bench_ClientStats
#include <benchmark/benchmark.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchMain.h"
#include "Client/Root/Client.h"
#include "Client/Stats/MetaStoreRest.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStoreActors.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "TempDir.h"

namespace {

constexpr int kKeys = 200;
constexpr int kReaders = 8;
constexpr size_t kFileBytes = 65536;

Tuple Text(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

/// A client store with its keys, the route over it, built once.
class Setup {
 public:
  Setup()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)),
        service_("127.0.0.1", 0, "StatsBench") {
    hub_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "hub"));
    client_ = StoreActorsTest::StartClientStore(system_, "GlobalKeystore",
                                                StoreActorsTest::OpenTupleLmdb(dir_.Path() / "client"), 1, hub_);
    auto batch = CallExternal(0, client_, &TupleKeyStore::CreateWriteBatch);
    for (int i = 0; i < kKeys; ++i) {
      batch->Put(Text("k" + std::to_string(1000 + i)), Text("value " + std::to_string(i)));
    }
    CallExternal(0, client_, &TupleKeyStore::Commit, batch);
    service_.RegisterHandler("metastore", std::make_shared<MetaStoreClientRest>(client_));
    service_.Start();
  }
  ~Setup() {
    service_.Stop();
    system_.Stop(std::chrono::seconds(60));
  }

  /// One read of every key through the actor; the number of keys read.
  size_t ReadAll() {
    const Tuple begin = Text("k");
    const Tuple end = Text("l");
    auto found = CallExternal(0, client_, &TupleKeyStore::GetIterator,
                              KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    size_t count = 0;
    for (; found->IsValid(); found->MoveNext()) {
      ++count;
    }
    return count;
  }

  /// One statistics request; its body's size.
  size_t Stats() {
    const RestCallTest::Reply reply = RestCallTest::Call(service_.GetPort(), "GET", "/metastore/stats");
    if (reply.status != 200) {
      throw std::runtime_error("metastore/stats answered " + std::to_string(reply.status) + ": " + reply.body);
    }
    return reply.body.size();
  }

 private:
  TempDir dir_;
  ActorSystem system_;
  ActorRef hub_;
  ActorRef client_;
  RestfulService service_;
};

// Built by the first benchmark that runs; torn down by main before the
// process's static objects go, since the actors run threads.
std::unique_ptr<Setup>& SharedSlot() {
  static std::unique_ptr<Setup> setup;
  return setup;
}

void DropLinked();

Setup& Shared() {
  std::unique_ptr<Setup>& setup = SharedSlot();
  if (!setup) {
    DropLinked();
    setup = std::make_unique<Setup>();
  }
  return *setup;
}

/// An in-memory kelsum linked through the client, as the daemon links it,
/// with one file written through its facade and open for reading.
class LinkedSetup {
 public:
  LinkedSetup()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)),
        service_("127.0.0.1", 0, "StatsBench") {
    settings_ = new Poco::Util::MapConfiguration();
    config_ = new Poco::Util::LayeredConfiguration();
    config_->add(settings_, 0);
    settings_->setBool("memfs", true);
    settings_->setString("fileSystemName", "bench");
    service_.Start();
    ClientParams params;
    params.actorSystem = &system_;
    params.config = config_.get();
    params.restService = &service_;
    params.stageReporter = [](FileSystemClientBase::Stage, const std::string&) {};
    client_ = std::make_unique<Client>(params, MountFactory());
    ClientLinkParams link;
    link.credentials = &credentials_;
    link.mode = &mode_;
    client_->Link(link);
    facade_ = client_->GetFileSystemClient()->GetFileSystemAspects();

    const std::string bytes(kFileBytes, 'b');
    const FileHandle created = facade_->Create("/read.bin", FileSystem::LockingOptions());
    facade_->Write(ContextOf(created), MemRange(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    facade_->Close(created);
    handle_ = facade_->Open("/read.bin", DesiredAccess::kRead, FileSystem::LockingOptions(), false);
  }
  ~LinkedSetup() {
    facade_->Close(handle_);
    client_->Unmount();
    client_.reset();
    service_.Stop();
    system_.Stop(std::chrono::seconds(60));
  }

  /// The whole file through the facade, into the caller's buffer; the bytes
  /// read.
  size_t ReadAll(std::string& buffer) {
    buffer.resize(kFileBytes);
    BasicMutableBuffer into(buffer.data(), buffer.size());
    return facade_->Read(ContextOf(handle_), &into, 0);
  }

  size_t Stats() {
    const RestCallTest::Reply reply = RestCallTest::Call(service_.GetPort(), "GET", "/metastore/stats");
    if (reply.status != 200) {
      throw std::runtime_error("metastore/stats answered " + std::to_string(reply.status) + ": " + reply.body);
    }
    return reply.body.size();
  }

 private:
  static FileContext ContextOf(const FileHandle& handle) {
    return FileContext{handle.linkId, handle.fileId, handle.snapshotId};
  }

  ActorSystem system_;
  RestfulService service_;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> config_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> settings_;
  Auth::UserCredentials credentials_;
  FileSystemModeParam mode_;
  std::unique_ptr<Client> client_;
  FileSystemAspects* facade_ = nullptr;
  FileHandle handle_;
};

std::unique_ptr<LinkedSetup>& LinkedSlot() {
  static std::unique_ptr<LinkedSetup> setup;
  return setup;
}

void DropLinked() { LinkedSlot().reset(); }

LinkedSetup& Linked() {
  std::unique_ptr<LinkedSetup>& setup = LinkedSlot();
  if (!setup) {
    // One setup at a time: the linked kelsum sets the process-wide layout of
    // versions to its format's (wide), in which the store setup's values,
    // written narrow, no longer read.
    SharedSlot().reset();
    setup = std::make_unique<LinkedSetup>();
  }
  return *setup;
}

/// Times `stats` while `readers` threads call `read` back to back; the
/// readers' rate goes into the counter "loadReads".
template <typename Read, typename Stats>
void TimeUnderLoad(benchmark::State& state, Read read, Stats stats) {
  const int readers = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        read();
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The load runs before the first timed request.
  while (readers > 0 && reads.load() < static_cast<uint64_t>(readers)) {
    std::this_thread::yield();
  }
  const uint64_t readsBefore = reads.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats());
  }
  const uint64_t readsDuring = reads.load() - readsBefore;
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  state.counters["loadReads"] = benchmark::Counter(static_cast<double>(readsDuring), benchmark::Counter::kIsRate);
}

void BM_StatsRoute(benchmark::State& state) {
  Setup& setup = Shared();
  if (setup.ReadAll() != kKeys) {
    state.SkipWithError("the store does not hold its keys");
    return;
  }
  TimeUnderLoad(
      state, [&setup] { setup.ReadAll(); }, [&setup] { return setup.Stats(); });
}
BENCHMARK(BM_StatsRoute)->ArgName("readers")->Arg(0)->Arg(kReaders)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LinkedStatsRoute(benchmark::State& state) {
  LinkedSetup& setup = Linked();
  std::string check;
  if (setup.ReadAll(check) != kFileBytes || check != std::string(kFileBytes, 'b')) {
    state.SkipWithError("the facade does not read the file back");
    return;
  }
  TimeUnderLoad(
      state,
      [&setup] {
        // Each reader its own buffer, made once outside the timed requests.
        thread_local std::string buffer(kFileBytes, '\0');
        setup.ReadAll(buffer);
      },
      [&setup] { return setup.Stats(); });
}
BENCHMARK(BM_LinkedStatsRoute)
    ->ArgName("readers")
    ->Arg(0)
    ->Arg(kReaders)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] {
    SharedSlot().reset();
    LinkedSlot().reset();
  });
}
