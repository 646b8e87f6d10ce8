// A file four times larger than the data cache, written through the real
// kelsum client, against signed PUTs of the same bytes to the same S3 server
// in the same run. The client's data cache is set to 256 MiB on a tmpfs of
// its own, so that the writer must wait for uploads, and should wait for
// them at the object store's pace, never slower.
//
//   Write/<GiB>     Create, 1 MiB writes of the whole file, close, and the
//                   cache's flush, which returns once every byte is
//                   uploaded: the client, at bytes per second. The argument
//                   is the tmpfs's size in GiB.
//   baseline_s      the same bytes PUT as 4 MiB objects by curl's SigV4 over
//                   4 connections to the same s3rver, outside the client
//   client_s        the client's write, close and flush
//   ratio           client_s over baseline_s: 1 is the object store's pace
//   page_baseline_s the same bytes PUT as objects of one cache page each,
//                   over as many connections as the client may have uploads
//                   on their way at once: the pages a writer may hold (the
//                   cache's pages less its read reserve), at most the
//                   scheduler's 64 upload connections
//   page_ratio      client_s over page_baseline_s: 1 is the object store's
//                   pace for what a cache of this size can send
//   pages           the data cache's pages, as the timed write begins
//
// On the tmpfs of 1 GiB the disk is nearly full of cache: the cache grows
// only while the disk keeps 5 GiB free beyond the growth, so it stays at its
// smallest size, 4 pages, one of them the read reserve. The writer can then
// have 3 pages on their way to the store, which bounds it by
// page_baseline_s, not baseline_s. On the tmpfs of 6 GiB the cache grows to
// its 256 MiB before the timed write (a file of that size is written and
// flushed first), and the writer has hundreds of pages to fill while
// uploads are on their way.
//
// The file's bytes (random, so that nothing compresses them away) are made
// before the timed region. The tmpfs needs the right to mount; without it,
// or without s3rver, the benchmark skips with the reason. Each iteration
// writes a new file, so a fixed count keeps the run short.
//
//   bench_CacheLargeWrite
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "BenchMain.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Buffers/MemRange.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "CurlS3.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileTestSupport.h"
#include "unit/KelsumClient/ClientFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFileBytes = 1024 * kMiB;
constexpr uint32_t kCacheMiB = 256;
constexpr uint64_t kWriteBytes = kMiB;
constexpr uint64_t kObjectBytes = 4 * kMiB;
constexpr uint64_t kPutConnections = 4;
// The scheduler's default of "MaxUploadConns".
constexpr uint64_t kUploadConnections = 64;
const char kBucket[] = "projects";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

/// The kelsum initialised and its root shared with the member, the client
/// started with its data cache on a tmpfs of `diskGiB`; the file's bytes
/// made; the cache grown as far as that disk lets it.
class Runtime final : public kelsum_client_test::ClientFixture {
 public:
  explicit Runtime(int64_t diskGiB)
      : diskGiB_(diskGiB), disk_(dir_.Path() / "cache-disk", "size=" + std::to_string(diskGiB) + "g") {
    if (!disk_.Mounted()) {
      skip_ = "mounting a tmpfs of " + std::to_string(diskGiB) + " GiB is not allowed here: " + std::strerror(errno);
      return;
    }
    if (!s3_.Ready()) {
      skip_ = "the S3 server is not installed (./dev deps)";
      return;
    }
    // The first start finds the kelsum uninitialised: it stores what an
    // initialised one holds and starts again; that start stores the
    // cache's place and size, which the third one opens the cache with.
    try {
      client_->Start(Credentials(), {});
    } catch (const InvalidStateException&) {
    }
    InitialiseKelsum(s3_, kBucket);
    GrantRootShare();
    client_->Stop();
    client_ = std::make_unique<FileSystemClient>(Settings());
    client_->Start(Credentials(), {});
    CallExternal(0, client_->GetComponents().configManager, &ConfigManagerBase::SetLocalConfig,
                 Config::SettingList{Config::Setting("DataCache.Size", kCacheMiB),
                                     Config::Setting("DataCache.Location", disk_.File(""))});
    client_->Stop();
    // Settings() lays the client's local settings file down empty, as the
    // link leaves it: the file the second start wrote is put back.
    const std::string local = ReadLocalSettings();
    FileSystemClientSettings settings = Settings();
    std::ofstream((ClientDir() / "localSettings.json").string(), std::ios::trunc) << local;
    client_ = std::make_unique<FileSystemClient>(std::move(settings));
    client_->Start(Credentials(), {});
    const BlockStore::CacheInfo info =
        CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::GetCacheInfo);
    if (!info.enabled || info.maxConfiguredSize > uint64_t{kCacheMiB} * kMiB || !DataFileOnDisk()) {
      skip_ = "the data cache did not open on the tmpfs with its size of " + std::to_string(kCacheMiB) +
              " MiB: enabled " + std::to_string(info.enabled) + ", size " + std::to_string(info.maxConfiguredSize) +
              " bytes, data file on the tmpfs " + std::to_string(DataFileOnDisk());
      return;
    }
    bytes_.resize(kFileBytes);
    std::mt19937_64 random(70701);
    for (uint64_t offset = 0; offset < kFileBytes; offset += sizeof(uint64_t)) {
      const uint64_t word = random();
      std::memcpy(bytes_.data() + offset, &word, sizeof(word));
    }
    if (DiskKeepsGrowthMargin()) {
      // The cache grows as writers press on its pages; a file of its size,
      // written and uploaded, leaves it at its size.
      WriteThroughClient("/grow.bin", uint64_t{kCacheMiB} * kMiB);
      const BlockStore::CacheInfo grown =
          CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::GetCacheInfo);
      if (grown.totalPages * grown.pageSize < uint64_t{kCacheMiB} * kMiB * 9 / 10) {
        skip_ = "the data cache did not grow to its " + std::to_string(kCacheMiB) +
                " MiB: " + std::to_string(grown.totalPages) + " pages of " + std::to_string(grown.pageSize) +
                " bytes";
        return;
      }
    }
    const BlockStore::CacheInfo now =
        CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::GetCacheInfo);
    pages_ = now.totalPages;
    pageBytes_ = now.pageSize;
    writerPages_ = now.totalPages > now.readReserveTotal ? now.totalPages - now.readReserveTotal : 1;
  }
  ~Runtime() override {
    if (client_ != nullptr && skip_.empty()) {
      client_->Stop();
    }
  }
  void TestBody() override {}

  const std::string& Skip() const { return skip_; }

  /// The first `size` bytes of the file through the client; a failed call
  /// throws.
  void WriteThroughClient(const std::string& path, uint64_t size = kFileBytes) {
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    const FileHandle handle = files.Create(path, {});
    const FileContext context{handle.linkId, handle.fileId, handle.snapshotId};
    for (uint64_t offset = 0; offset < size; offset += kWriteBytes) {
      files.Write(context, MemRange(bytes_.data() + offset, kWriteBytes), offset);
    }
    files.Close(handle);
    // A persisted cache acknowledges what it holds: the bytes reach the
    // bucket by its flush.
    CallExternal(0, client_->GetComponents().dataCache, &BlockStore::CacheControl::FlushCache);
  }

  int64_t DiskGiB() const { return diskGiB_; }
  uint64_t Pages() const { return pages_; }
  uint64_t PageBytes() const { return pageBytes_; }
  uint64_t WriterPages() const { return writerPages_; }

  /// The same bytes as objects of `objectBytes`, PUT over `connections`
  /// handles of their own: false when a PUT failed.
  bool PutSigned(const std::string& prefix, uint64_t objectBytes, uint64_t connections) {
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (uint64_t connection = 0; connection < connections; ++connection) {
      threads.emplace_back([&] {
        bench_support::Easy easy;
        for (uint64_t index = next++; index * objectBytes < kFileBytes && !failed; index = next++) {
          const uint64_t size = std::min(objectBytes, kFileBytes - index * objectBytes);
          bench_support::Memory memory{bytes_.data() + index * objectBytes, size, 0};
          const std::string url =
              "http://" + s3_.Endpoint() + "/" + kBucket + "/" + prefix + "-" + std::to_string(index);
          if (!easy.Put(url, memory)) {
            failed = true;
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    return !failed;
  }

 private:
  /// Whether the disk has room for the cache to grow to its size and keep
  /// the 5 GiB it must leave free.
  bool DiskKeepsGrowthMargin() const { return disk_.FreeBytes() >= uint64_t{kCacheMiB} * kMiB + 5 * 1024 * kMiB; }

  std::string ReadLocalSettings() const {
    std::ifstream file((ClientDir() / "localSettings.json").string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  /// The data file lies on the tmpfs.
  bool DataFileOnDisk() const {
    boost::system::error_code error;
    for (boost::filesystem::recursive_directory_iterator entry(disk_.File(""), error), end; !error && entry != end;
         entry.increment(error)) {
      if (entry->path().filename() == "store" && boost::filesystem::is_regular_file(entry->path())) {
        return true;
      }
    }
    return false;
  }

  int64_t diskGiB_ = 0;
  SmallTmpfs disk_;
  S3rverPeer s3_{ORVIK_S3RVER_LAUNCHER, {kBucket}};
  std::string skip_;
  uint64_t pages_ = 0;
  uint64_t pageBytes_ = 0;
  uint64_t writerPages_ = 0;
  std::vector<char> bytes_;
};

std::unique_ptr<Runtime> runtime;

void BM_Write(benchmark::State& state) {
  if (runtime == nullptr || runtime->DiskGiB() != state.range(0)) {
    // One client, one s3rver and one tmpfs at a time.
    runtime.reset();
    runtime = std::make_unique<Runtime>(state.range(0));
  }
  if (!runtime->Skip().empty()) {
    state.SkipWithError(runtime->Skip().c_str());
    return;
  }
  Clock::duration client{};
  Clock::duration baseline{};
  Clock::duration pageBaseline{};
  int round = 0;
  for (auto _ : state) {
    const std::string name = "large-" + std::to_string(round++);
    // The baselines first, then the client, each over bytes the others do
    // not change.
    state.PauseTiming();
    Clock::time_point putStart = Clock::now();
    bool put = runtime->PutSigned(name, kObjectBytes, kPutConnections);
    baseline += Clock::now() - putStart;
    putStart = Clock::now();
    put = put && runtime->PutSigned(name + "-pages", runtime->PageBytes(),
                                    std::min(runtime->WriterPages(), kUploadConnections));
    pageBaseline += Clock::now() - putStart;
    state.ResumeTiming();
    if (!put) {
      state.SkipWithError("a signed PUT failed");
      return;
    }
    const Clock::time_point writeStart = Clock::now();
    try {
      runtime->WriteThroughClient("/" + name + ".bin");
    } catch (const std::exception& e) {
      state.SkipWithError((std::string("a write through the client failed: ") + e.what()).c_str());
      return;
    }
    client += Clock::now() - writeStart;
  }
  const double count = static_cast<double>(state.iterations());
  state.counters["client_s"] = Seconds(client) / count;
  state.counters["baseline_s"] = Seconds(baseline) / count;
  state.counters["ratio"] = Seconds(client) / Seconds(baseline);
  state.counters["page_baseline_s"] = Seconds(pageBaseline) / count;
  state.counters["page_ratio"] = Seconds(client) / Seconds(pageBaseline);
  state.counters["pages"] = static_cast<double>(runtime->Pages());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Write)->Arg(1)->Arg(6)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
