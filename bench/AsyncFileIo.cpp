// Reading 1 MiB blocks of one warm file through the asynchronous accessor
// (io_uring, and the POSIX AIO fallback with a worker of the actor system's
// pool waiting in aio_suspend; completion on the owning actor) against plain
// pread of the same file, in the same run. Depth 1 is
// one read at a time; depth 16 keeps 16 reads in flight (pread does them one
// after another).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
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
      : path_((boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("aio-bench-%%%%-%%%%.dat"))
                  .string()) {
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const std::string block(kBlock, 'b');
    for (uint64_t i = 0; i < kBlocks; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    ::fsync(fd);
    ::close(fd);
    std::vector<char> buffer(kBlock);
    const int reader = ::open(path_.c_str(), O_RDONLY);
    while (::read(reader, buffer.data(), buffer.size()) > 0) {
    }
    ::close(reader);
  }
  ~BenchFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

BenchFile& File() {
  static BenchFile file;
  return file;
}

void BM_PreadOneMiB(benchmark::State& state) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  const int fd = ::open(File().Path().c_str(), O_RDONLY);
  std::vector<std::vector<char>> buffers(depth, std::vector<char>(kBlock));
  uint64_t block = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < depth; ++i) {
      const ssize_t n = ::pread(fd, buffers[i].data(), kBlock, (block++ % kBlocks) * kBlock);
      if (n != static_cast<ssize_t>(kBlock)) state.SkipWithError("short pread");
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * depth * kBlock));
}
BENCHMARK(BM_PreadOneMiB)->Arg(1)->Arg(16)->UseRealTime();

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
    accessor_ = std::make_unique<UnixAsyncFileAccessor>(std::make_unique<LinuxFileDescriptor>(),
                                                        engine);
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
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4));
  auto* reader = new BatchReaderActor();
  ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "BatchReader",
                                        [reader] { return reader; });
  CallExternal(0, actor, &BatchReader::Open, File().Path(), engine);
  std::vector<MutableBuffer> buffers;
  for (uint64_t i = 0; i < depth; ++i) buffers.emplace_back(kBlock);
  bool failed = false;
  // The whole timed loop runs inside one call of the actor; only real time
  // is meaningful, since the call may move between threads when it parks.
  CallExternal(0, actor, &BatchReader::Run, std::function<void()>([&] {
    ResumableActor& self = *CurrentActor();
    uint64_t block = 0;
    std::vector<IoFuturePtr> reads(depth);
    for (auto _ : state) {
      for (uint64_t i = 0; i < depth; ++i) {
        reads[i] = reader->Accessor().ReadAsync((block++ % kBlocks) * kBlock, buffers[i]);
      }
      for (const IoFuturePtr& read : reads) {
        if (read->Get(self) != kBlock) failed = true;
      }
    }
  }));
  CallExternal(0, actor, &BatchReader::Close);
  if (failed) state.SkipWithError("a read failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * depth * kBlock));
}
void BM_AsyncReadOneMiB(benchmark::State& state) { AsyncReadOneMiB(state, AsyncIoEngine::IoUring); }
BENCHMARK(BM_AsyncReadOneMiB)->Arg(1)->Arg(16)->UseRealTime();

void BM_AsyncReadOneMiBPosixAio(benchmark::State& state) {
  AsyncReadOneMiB(state, AsyncIoEngine::PosixAio);
}
BENCHMARK(BM_AsyncReadOneMiBPosixAio)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
