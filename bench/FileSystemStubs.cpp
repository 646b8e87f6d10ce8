// One call into the file-system actor against one call into an actor that
// answers the same value and nothing else, in the same run, on both roads:
// from a plain thread (the outside-thread stub, which blocks the thread) and
// from inside a resumable actor (the awaited call, which parks the calling
// call). The file-system actor runs over a client's real chain (metadata on
// LMDB synchronised with the hub for tests, the file store and the data
// cache over s3rver on 127.0.0.1); the call asks it for no new file ids, so
// the time is that of the road and the actor's dispatch, as in the other
// actor's answer. Both actors live on the same dispatcher.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "BenchSupport.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"

namespace {

constexpr uint64_t kBlock = 16384;
/// Awaited calls per timed iteration on the actor road; the one outside
/// call that starts them is shared by both sides.
constexpr int kCallsPerRun = 100;

/// The other actor: answers what the file-system actor answers for a count
/// of 0.
class IdEcho {
 public:
  virtual ~IdEcho() = default;
  virtual PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) = 0;
};

class IdEchoActor final : public CallableActor<IdEcho> {
 public:
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override {
    return PrelockListGen::FilePrelockList(count);
  }
};

/// Runs the benchmark's calls inside a resumable actor's call.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Run(std::function<void()> work) = 0;
};

class RunnerActor final : public CallableActor<Runner> {
 public:
  void Run(std::function<void()> work) override { work(); }
};

/// The chain, the started file-system actor and the two helper actors;
/// built on first use and kept for the whole run.
class Runtime {
 public:
  Runtime() {
    chain_test::SetUpChainProcess(kBlock);
    peers_ = std::make_unique<chain_test::ChainPeers>();
    if (!peers_->Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    boost::filesystem::create_directories(dir_.Sub("client"));
    chain_test::ChainOptions options;
    options.node = 1;
    options.directory = dir_.Sub("client");
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<chain_test::FileStoreChain>(*peers_, options);
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlock);
    params.fileSizeLimit = kBlock << 31;
    params.nodeNumber = 1;
    ActorSystem& system = chain_->System();
    fileSystem_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem",
                                       [context, params] { return new FileSystemActor(context, params, {}, {}); });
    echo_ = system.CreateActorOf(system.GetDispatcher(), "IdEcho", [] { return new IdEchoActor(); });
    runner_ = system.CreateActorOf(system.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
    // The file-system actor answers once its start has ended.
    CallExternal(0, fileSystem_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0});
  }
  ~Runtime() {
    chain_->System().StopActor(fileSystem_, std::chrono::seconds(60));
    chain_.reset();
    peers_.reset();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ActorRef& FileSystemRef() const { return fileSystem_; }
  const ActorRef& EchoRef() const { return echo_; }
  const ActorRef& RunnerRef() const { return runner_; }

 private:
  bench_support::ScratchDir dir_;
  std::unique_ptr<chain_test::ChainPeers> peers_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef fileSystem_;
  ActorRef echo_;
  ActorRef runner_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

template <typename M>
void HopFromThread(benchmark::State& state, const ActorRef& target, M method) {
  for (auto _ : state) {
    PrelockListGen::FilePrelockList ids = CallExternal(0, target, method, uint64_t{0});
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename M>
void HopFromActor(benchmark::State& state, const ActorRef& target, M method) {
  const ActorRef& runner = TheRuntime().RunnerRef();
  const std::function<void()> work = [&target, method] {
    for (int i = 0; i < kCallsPerRun; ++i) {
      PrelockListGen::FilePrelockList ids = SyncCall(0, target, method, uint64_t{0});
      benchmark::DoNotOptimize(ids.data());
    }
  };
  for (auto _ : state) {
    CallExternal(0, runner, &Runner::Run, work);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void BM_FromThread_FileSystemActor(benchmark::State& state) {
  HopFromThread(state, TheRuntime().FileSystemRef(), &FileSystemInternal::GenerateFutureFileIds);
}
void BM_FromThread_PlainActor(benchmark::State& state) {
  HopFromThread(state, TheRuntime().EchoRef(), &IdEcho::GenerateFutureFileIds);
}
void BM_FromActor_FileSystemActor(benchmark::State& state) {
  HopFromActor(state, TheRuntime().FileSystemRef(), &FileSystemInternal::GenerateFutureFileIds);
}
void BM_FromActor_PlainActor(benchmark::State& state) {
  HopFromActor(state, TheRuntime().EchoRef(), &IdEcho::GenerateFutureFileIds);
}

BENCHMARK(BM_FromThread_FileSystemActor)->UseRealTime();
BENCHMARK(BM_FromThread_PlainActor)->UseRealTime();
BENCHMARK(BM_FromActor_FileSystemActor)->UseRealTime();
BENCHMARK(BM_FromActor_PlainActor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
