// Reading 1 MiB blocks of one warm file through the asynchronous accessor
// (POSIX AIO, a worker waiting in aio_suspend, completion on the owning
// loop) against plain pread of the same file, in the same run. Depth 1 is
// one read at a time; depth 16 keeps 16 reads in flight (pread does them one
// after another).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Common/Buffers/MutableBuffer.h"
#include "FileAccessor/AsyncFileAccessor.h"
#include "../tests/unit/FileAccessor/OwnerLoopHost.h"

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

void BM_AsyncReadOneMiB(benchmark::State& state) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  OwnerLoopHost host(2);
  std::unique_ptr<AsyncFileAccessor> accessor = host.Call([&] {
    auto made = MakeAsyncFileAccessor(host);
    made->Open(File().Path(), FileAccessMode::ReadOnly, true, true);
    return made;
  });
  std::vector<MutableBuffer> buffers;
  for (uint64_t i = 0; i < depth; ++i) buffers.emplace_back(kBlock);
  uint64_t block = 0;
  bool failed = false;
  for (auto _ : state) {
    // Submit the batch on the owning loop; the last completion there wakes
    // this thread.
    std::promise<void> done;
    std::future<void> all_done = done.get_future();
    host.Call([&] {
      auto remaining = std::make_shared<uint64_t>(depth);
      for (uint64_t i = 0; i < depth; ++i) {
        IoFuturePtr read = accessor->ReadAsync((block++ % kBlocks) * kBlock, buffers[i]);
        read->OnReady([&, remaining](const IoFuture& future) {
          if (future.GetException() || future.Get() != kBlock) failed = true;
          if (--*remaining == 0) done.set_value();
        });
      }
    });
    all_done.wait();
  }
  if (failed) state.SkipWithError("a read failed");
  host.Call([&] { accessor.reset(); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * depth * kBlock));
}
BENCHMARK(BM_AsyncReadOneMiB)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
