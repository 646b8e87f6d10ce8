// bench-links: FileSystemFacade FileSystemActor Actors Common
// The file-system facade against the call stub it wraps, in the same run and
// over the same started file-system actor (a client's real chain: metadata
// on LMDB synchronised with the hub for tests, the file store with its memory
// cache over s3rver on 127.0.0.1), from a plain thread as the Python module
// and the REST handlers call it. Tracing and profiling are off, as they are
// unless a developer turns them on.
//
// Reads of 4 KiB and of 1 MiB from a file whose blocks sit in the file
// store's cache: through the facade, through the outside-thread stub alone
// (the same typed call, no envelope), and with pread from a local file in the
// page cache. Every side reads the same bytes at the same offset into one
// buffer made outside the timed region.
//
// Metadata operations (a lookup of an entry by path, an existence check)
// through the facade and through the stub alone: operations per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "BenchSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"

namespace {

constexpr uint64_t kFileSize = 1048576;

class Runtime {
 public:
  Runtime() {
    if (!fs_.Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    fs_test::FsClient& client = fs_.First();
    fileSystem_ = client.Actor();
    FileSystemAspectsParams params;
    params.fileSystem = fileSystem_;
    params.isAdmin = true;
    facade_ = std::make_unique<FileSystemAspects>(params);

    std::string bytes(kFileSize, '\0');
    std::mt19937_64 random(52101);
    for (char& byte : bytes) {
      byte = static_cast<char>(random());
    }
    client.Close(client.CreateDir("/bench"));
    client.Close(client.WriteFile("/bench/file.bin", bytes));
    context_ = fs_test::FsClient::ContextOf(client.Open("/bench/file.bin", DesiredAccess::kRead));
    boost::filesystem::create_directories(dir_.Sub("local"));
    const std::string localPath = dir_.Sub("local/file.bin").string();
    local_ = ::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (local_ < 0 || ::pwrite(local_, bytes.data(), kFileSize, 0) != static_cast<ssize_t>(kFileSize)) {
      throw std::runtime_error("Cannot write the local file " + localPath);
    }
    buffer_.resize(kFileSize);
    // Every side once before the timing, so that all read from their caches.
    for (auto read : {&Runtime::ReadThroughFacade, &Runtime::ReadThroughStub, &Runtime::ReadLocal}) {
      std::fill(buffer_.begin(), buffer_.end(), 0);
      if ((this->*read)(kFileSize) != kFileSize || std::memcmp(buffer_.data(), bytes.data(), kFileSize) != 0) {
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

  uint64_t ReadThroughFacade(uint64_t length) {
    BasicMutableBuffer buffer(buffer_.data(), length);
    return facade_->Read(context_, &buffer, 0);
  }
  uint64_t ReadThroughStub(uint64_t length) {
    BasicMutableBuffer buffer(buffer_.data(), length);
    return CallExternal(0, fileSystem_, &FileSystem::Read, context_, &buffer, uint64_t{0});
  }
  uint64_t ReadLocal(uint64_t length) {
    const ssize_t read = ::pread(local_, buffer_.data(), length, 0);
    return read < 0 ? 0 : static_cast<uint64_t>(read);
  }
  const char* Buffer() const { return buffer_.data(); }

  FsEntry LookUpThroughFacade() { return facade_->GetEntry(kPath, 0); }
  FsEntry LookUpThroughStub() {
    return CallExternal(0, fileSystem_, &FileSystem::GetEntry, kPath, FileSystem::GetFlags::Type{0});
  }
  bool ExistsThroughFacade() { return facade_->FileExists(kPath); }
  bool ExistsThroughStub() { return CallExternal(0, fileSystem_, &FileSystem::FileExists, kPath); }

 private:
  inline static const boost::filesystem::path kPath{"/bench/file.bin"};

  bench_support::ScratchDir dir_;
  fs_test::FileSystemActorChain fs_;
  ActorRef fileSystem_;
  std::unique_ptr<FileSystemAspects> facade_;
  FileContext context_;
  int local_ = -1;
  std::vector<char> buffer_;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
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

template <typename R, R (Runtime::*kOperation)()>
void Metadata(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  for (auto _ : state) {
    R result = (runtime.*kOperation)();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

// The facade and the stub in turns within each iteration, each timed on its
// own and in alternating order, so that the load of a shared machine falls
// on both alike: the counters give the mean of each and the facade's extra
// time as a share of the stub's.
template <typename Facade, typename Stub>
void Paired(benchmark::State& state, Facade facade, Stub stub) {
  using Clock = std::chrono::steady_clock;
  Clock::duration facadeTime{};
  Clock::duration stubTime{};
  bool facadeFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runFacade = (side == 0) == facadeFirst;
      const Clock::time_point start = Clock::now();
      if (runFacade) {
        facade();
      } else {
        stub();
      }
      (runFacade ? facadeTime : stubTime) += Clock::now() - start;
    }
    facadeFirst = !facadeFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double facadeUs = std::chrono::duration<double, std::micro>(facadeTime).count() / iterations;
  const double stubUs = std::chrono::duration<double, std::micro>(stubTime).count() / iterations;
  state.counters["facade_us"] = facadeUs;
  state.counters["stub_us"] = stubUs;
  state.counters["overhead_pct"] = 100.0 * (facadeUs - stubUs) / stubUs;
}

void BM_Paired_Read(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  const auto length = static_cast<uint64_t>(state.range(0));
  Paired(
      state, [&] { benchmark::DoNotOptimize(runtime.ReadThroughFacade(length)); },
      [&] { benchmark::DoNotOptimize(runtime.ReadThroughStub(length)); });
}
void BM_Paired_GetEntry(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  Paired(
      state, [&] { benchmark::DoNotOptimize(runtime.LookUpThroughFacade()); },
      [&] { benchmark::DoNotOptimize(runtime.LookUpThroughStub()); });
}
void BM_Paired_FileExists(benchmark::State& state) {
  Runtime& runtime = TheRuntime();
  Paired(
      state, [&] { benchmark::DoNotOptimize(runtime.ExistsThroughFacade()); },
      [&] { benchmark::DoNotOptimize(runtime.ExistsThroughStub()); });
}

void BM_CachedRead_Facade(benchmark::State& state) { CachedRead<&Runtime::ReadThroughFacade>(state); }
void BM_CachedRead_Stub(benchmark::State& state) { CachedRead<&Runtime::ReadThroughStub>(state); }
void BM_CachedRead_Pread(benchmark::State& state) { CachedRead<&Runtime::ReadLocal>(state); }
void BM_GetEntry_Facade(benchmark::State& state) { Metadata<FsEntry, &Runtime::LookUpThroughFacade>(state); }
void BM_GetEntry_Stub(benchmark::State& state) { Metadata<FsEntry, &Runtime::LookUpThroughStub>(state); }
void BM_FileExists_Facade(benchmark::State& state) { Metadata<bool, &Runtime::ExistsThroughFacade>(state); }
void BM_FileExists_Stub(benchmark::State& state) { Metadata<bool, &Runtime::ExistsThroughStub>(state); }

}  // namespace

BENCHMARK(BM_CachedRead_Facade)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_CachedRead_Stub)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_CachedRead_Pread)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_GetEntry_Facade)->UseRealTime();
BENCHMARK(BM_GetEntry_Stub)->UseRealTime();
BENCHMARK(BM_FileExists_Facade)->UseRealTime();
BENCHMARK(BM_FileExists_Stub)->UseRealTime();
BENCHMARK(BM_Paired_Read)->Arg(4096)->Arg(kFileSize)->UseRealTime();
BENCHMARK(BM_Paired_GetEntry)->UseRealTime();
BENCHMARK(BM_Paired_FileExists)->UseRealTime();

BENCHMARK_MAIN();
