// One call into the file-system actor against one call into an actor that
// answers the same value and nothing else, in the same run, on both roads:
// from a plain thread (the outside-thread stub, which blocks the thread) and
// from inside a resumable actor (the awaited call, which parks the calling
// call). The file-system actor runs over a client's real chain (metadata on
// LMDB synchronised with the hub for tests, the file store and the data
// cache over s3rver on 127.0.0.1); the call asks it for no new file ids, so
// the time is that of the road and the actor's dispatch, as in the other
// actor's answer. Both actors live on the same dispatcher.
//
// Then reads of 4 KiB and of 1 MiB from a file whose blocks sit in the file
// store's memory cache: through the file-system facade (the outside-thread
// stub into the file-system actor, which asks the file store), from the file
// store directly (the same bytes in a file of its own, the same cache), and
// with pread from a local file in the page cache. Every side reads the same
// bytes at the same offsets into a buffer made outside the timed region.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "BenchSupport.h"
#include "FileStore/FileStoreBase.h"
#include "FileStore/FileStoreTypes.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "Platform/SecureString.h"

namespace {

constexpr uint64_t kFileSize = 1048576;
/// The file the file store is read from directly, far from the ids the
/// file-system actor hands out.
const FileId kDirectFile(3'000'000'000ULL, 1);
const SecureString kDirectKey(32, 'k');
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

/// The kelsum's client with its started file-system actor, the two helper
/// actors and the file in its three places; built on first use and kept for
/// the whole run.
class Runtime {
 public:
  Runtime() {
    if (!fs_.Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    fs_test::FsClient& client = fs_.First();
    fileSystem_ = client.Actor();
    ActorSystem& system = client.Chain().System();
    echo_ = system.CreateActorOf(system.GetDispatcher(), "IdEcho", [] { return new IdEchoActor(); });
    runner_ = system.CreateActorOf(system.GetDispatcher(), "Runner", [] { return new RunnerActor(); });
    facade_ = std::make_unique<FileSystemAspects>(fileSystem_, nullptr);

    bytes_.resize(kFileSize);
    std::mt19937_64 random(46101);
    for (char& byte : bytes_) {
      byte = static_cast<char>(random());
    }
    client.Close(client.WriteFile("/bench.bin", bytes_));
    context_ = fs_test::FsClient::ContextOf(client.Open("/bench.bin", DesiredAccess::kRead));
    client.Chain().Create(kDirectFile);
    client.Chain().Write(kDirectFile, 0, bytes_, kDirectKey);
    boost::filesystem::create_directories(dir_.Sub("local"));
    localPath_ = dir_.Sub("local/file.bin").string();
    local_ = ::open(localPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (local_ < 0 || ::pwrite(local_, bytes_.data(), kFileSize, 0) != static_cast<ssize_t>(kFileSize)) {
      throw std::runtime_error("Cannot write the local file " + localPath_);
    }
    buffer_.resize(kFileSize);
    // Every side once before the timing, so that all read from their caches.
    for (auto read : {&Runtime::ReadThroughFacade, &Runtime::ReadFromFileStore, &Runtime::ReadLocal}) {
      std::fill(buffer_.begin(), buffer_.end(), 0);
      if ((this->*read)(kFileSize) != kFileSize || std::memcmp(buffer_.data(), bytes_.data(), kFileSize) != 0) {
        throw std::runtime_error("A side did not read back the file's bytes");
      }
    }
  }
  ~Runtime() {
    if (local_ >= 0) {
      ::close(local_);
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ActorRef& FileSystemRef() const { return fileSystem_; }
  const ActorRef& EchoRef() const { return echo_; }
  const ActorRef& RunnerRef() const { return runner_; }

  uint64_t ReadThroughFacade(uint64_t length) {
    BasicMutableBuffer buffer(buffer_.data(), length);
    return facade_->Read(context_, &buffer, 0);
  }
  uint64_t ReadFromFileStore(uint64_t length) {
    BasicMutableBuffer buffer(buffer_.data(), length);
    return CallExternal(0, fs_.First().Chain().FileStore(), &FileStore::FileStoreBase::Get, kDirectFile, &buffer,
                        uint64_t{0}, kDirectKey, FileStore::RequestOptions())
        .Size();
  }
  uint64_t ReadLocal(uint64_t length) {
    const ssize_t read = ::pread(local_, buffer_.data(), length, 0);
    return read < 0 ? 0 : static_cast<uint64_t>(read);
  }
  const char* Buffer() const { return buffer_.data(); }

 private:
  bench_support::ScratchDir dir_;
  fs_test::FileSystemActorChain fs_;
  ActorRef fileSystem_;
  ActorRef echo_;
  ActorRef runner_;
  std::unique_ptr<FileSystemAspects> facade_;
  std::string bytes_;
  FileContext context_;
  std::string localPath_;
  int local_ = -1;
  std::vector<char> buffer_;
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

template <uint64_t (Runtime::*kRead)(uint64_t)>
void CachedRead(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  const auto length = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    if ((runtime.*kRead)(length) != length) {
      state.SkipWithError("a short read");
      break;
    }
    benchmark::DoNotOptimize(runtime.Buffer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_CachedRead_ThroughFacade(benchmark::State& state) { CachedRead<&Runtime::ReadThroughFacade>(state); }
void BM_CachedRead_FileStore(benchmark::State& state) { CachedRead<&Runtime::ReadFromFileStore>(state); }
void BM_CachedRead_Pread(benchmark::State& state) { CachedRead<&Runtime::ReadLocal>(state); }

BENCHMARK(BM_FromThread_FileSystemActor)->UseRealTime();
BENCHMARK(BM_FromThread_PlainActor)->UseRealTime();
BENCHMARK(BM_FromActor_FileSystemActor)->UseRealTime();
BENCHMARK(BM_FromActor_PlainActor)->UseRealTime();
BENCHMARK(BM_CachedRead_ThroughFacade)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_CachedRead_FileStore)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_CachedRead_Pread)->Arg(4096)->Arg(kFileSize)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
