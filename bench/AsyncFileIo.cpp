// Reading 1 MiB blocks of one file through the asynchronous accessor
// (io_uring, and the POSIX AIO fallback; a block the page cache holds is
// copied by the owning actor's thread and a few helper threads side by
// side; completion on the owning actor) against plain pread of the same
// file into the same buffers, in the same run. Depth 1 is one read at a
// time; depth 16 keeps 16 reads in flight (pread does them one after
// another on one thread). The file is warm, or evicted from the page cache
// before each batch (cold: the reads go to the disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileAccessor/AsyncFileAccessor.h"
#include "FileAccessor/Linux/LinuxFileDescriptor.h"
#include "FileAccessor/Linux/UnixAsyncFileAccessor.h"

namespace {

constexpr uint64_t kBlock = 1 << 20;
constexpr uint64_t kBlocks = 64;

// A 64 MiB file of non-zero bytes, read once so it sits in the page cache.
class BenchFile {
 public:
  BenchFile()
      : path_((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("aio-bench-%%%%-%%%%.dat"))
                  .string()) {
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const std::string block(kBlock, 'b');
    for (uint64_t i = 0; i < kBlocks; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        break;
      }
    }
    ::fsync(fd);
    ::close(fd);
    Warm();
  }
  ~BenchFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

  void Warm() const {
    std::vector<char> buffer(kBlock);
    const int reader = ::open(path_.c_str(), O_RDONLY);
    while (::read(reader, buffer.data(), buffer.size()) > 0) {
    }
    ::close(reader);
  }
  // Drops the file from the page cache (its pages are clean), so that the
  // next reads go to the disk.
  void Evict() const {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

 private:
  std::string path_;
};

BenchFile& File() {
  static BenchFile file;
  return file;
}

// The buffers both sides read into: where a buffer starts within a cache
// line changes how fast the kernel copies into it, so pread and the
// accessor share the very same ones.
std::vector<MutableBuffer>& Buffers(uint64_t depth) {
  static std::vector<MutableBuffer> buffers;
  while (buffers.size() < depth) {
    buffers.emplace_back(kBlock);
    std::memset(buffers.back().Data(), 0, kBlock);
  }
  return buffers;
}

void BM_PreadOneMiB(benchmark::State& state) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  const int fd = ::open(File().Path().c_str(), O_RDONLY);
  std::vector<MutableBuffer>& buffers = Buffers(depth);
  const bool cold = state.range(1) != 0;
  uint64_t block = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      File().Evict();
      state.ResumeTiming();
    }
    for (uint64_t i = 0; i < depth; ++i) {
      const ssize_t n = ::pread(fd, buffers[i].Data(), kBlock, (block++ % kBlocks) * kBlock);
      if (n != static_cast<ssize_t>(kBlock)) {
        state.SkipWithError("short pread");
      }
    }
  }
  ::close(fd);
  if (cold) {
    File().Warm();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * depth * kBlock));
}
// Arguments: reads per batch, and whether each batch starts with the file
// out of the page cache (reads from the disk).
#define ORVIK_READ_CASES ->Args({1, 0})->Args({16, 0})->Args({16, 1})->UseRealTime()
BENCHMARK(BM_PreadOneMiB) ORVIK_READ_CASES;

// Reads batches from inside a call of a resumable actor, as the data cache
// store does: each batch is submitted at once and then awaited, the call
// parking until the last future is delivered.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  virtual void Open(std::string path, AsyncIoEngine engine) = 0;
  virtual void Run(std::function<void()> work) = 0;
  virtual void Close() = 0;
};

class BatchReaderActor : public CallableActor<BatchReader> {
 public:
  void Open(std::string path, AsyncIoEngine engine) override {
    accessor_ = std::make_unique<UnixAsyncFileAccessor>(std::make_unique<LinuxFileDescriptor>(), engine);
    accessor_->Open(path, FileAccessMode::ReadOnly, true, true);
  }
  void Run(std::function<void()> work) override { work(); }
  void Close() override { accessor_.reset(); }
  AsyncFileAccessor& Accessor() { return *accessor_; }

 private:
  std::unique_ptr<AsyncFileAccessor> accessor_;
};

void AsyncReadOneMiB(benchmark::State& state, AsyncIoEngine engine) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  const bool cold = state.range(1) != 0;
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4));
  auto* reader = new BatchReaderActor();
  ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "BatchReader", [reader] { return reader; });
  CallExternal(0, actor, &BatchReader::Open, File().Path(), engine);
  std::vector<MutableBuffer>& buffers = Buffers(depth);
  bool failed = false;
  // The whole timed loop runs inside one call of the actor; only real time
  // is meaningful, since the call may move between threads when it parks.
  CallExternal(0, actor, &BatchReader::Run, std::function<void()>([&] {
                 ResumableActor& self = *CurrentActor();
                 uint64_t block = 0;
                 std::vector<IoFuturePtr> reads(depth);
                 for (auto _ : state) {
                   if (cold) {
                     state.PauseTiming();
                     File().Evict();
                     state.ResumeTiming();
                   }
                   for (uint64_t i = 0; i < depth; ++i) {
                     reads[i] = reader->Accessor().ReadAsync((block++ % kBlocks) * kBlock, buffers[i]);
                   }
                   for (const IoFuturePtr& read : reads) {
                     if (read->Get(self) != kBlock) {
                       failed = true;
                     }
                   }
                 }
               }));
  CallExternal(0, actor, &BatchReader::Close);
  if (cold) {
    File().Warm();
  }
  if (failed) {
    state.SkipWithError("a read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * depth * kBlock));
}
void BM_AsyncReadOneMiB(benchmark::State& state) { AsyncReadOneMiB(state, AsyncIoEngine::IoUring); }
BENCHMARK(BM_AsyncReadOneMiB) ORVIK_READ_CASES;

void BM_AsyncReadOneMiBPosixAio(benchmark::State& state) { AsyncReadOneMiB(state, AsyncIoEngine::PosixAio); }
BENCHMARK(BM_AsyncReadOneMiBPosixAio) ORVIK_READ_CASES;

}  // namespace

BENCHMARK_MAIN();
