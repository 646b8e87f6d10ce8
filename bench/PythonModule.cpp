// bench-links: PythonModule FileSystemFacade FileSystemActor KeyStore Crypto
// Reads of a cached kelsum file through the Python module against os.pread
// of a local file (in the page cache), both driven by the same Python code
// in an interpreter embedded here, in the same run:
//
//   Read/Module       FileSystem.read of the whole file in 1 MiB calls: the
//                     module over the facade over the file-system actor of a
//                     client's real chain (client metadata store on LMDB at
//                     the hub for tests, the file store, the data cache, the
//                     S3 server of the tests), every block already cached.
//   Read/Facade       the same reads made from C++ straight on the facade,
//                     into one reused buffer: what the module adds is the
//                     difference to Read/Module.
//   Read/Pread        os.pread of a local file of the same size in 1 MiB
//                     calls, read once before so the page cache holds it.
//   Threads/Module/N  the same bytes as 8 files of a eighth each, read by N
//                     Python threads (1 or 8), each its share of the files:
//                     whether the module's reads release the interpreter
//                     lock shows as 8 threads beating 1.
//   Threads/Pread/N   the same with os.pread, which releases it.
//   SmallFiles/Module FileSystem.create, write of 4 KiB at offset 0 and close
//                     of new files, from Python: files per second.
//   SmallFiles/Facade the same create, write, flush and close made from C++
//                     straight on the facade: the module's share of a small
//                     file's cost is the difference.
//
// Files, handles and descriptors are made, and every file read once, before
// the timing; the files are also written back to the S3 server before it
// (a flush of a file waits for its upload, and the cache's background
// write-back of the read files' 64 MiB would otherwise share the server
// with the small files' uploads and time those instead). Bytes per second are the file bytes read.
//
// The file holds --mib=N MiB (64 by default, so that ./dev test's brief run
// stays short); the documented run is a 1 GiB file:
//   build/bench/bench_PythonModule --mib=1024
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pybind11/embed.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "Python/ModuleDefinition.h"
#include "Python/PythonFileSystemWrapper.h"
#include "RandomBytes.h"

PYBIND11_EMBEDDED_MODULE(orvik_native, module) { PythonModule::DefineOrvikNative(module); }

namespace {

namespace py = pybind11;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kFiles = 8;
// Small files made per timed round, and the bytes each holds.
constexpr int kSmallFiles = 20;
constexpr uint64_t kSmallFileSize = 4096;
uint64_t fileMiB = 64;

constexpr char kDrivers[] = R"(
import os
import threading

MiB = 1 << 20

def read_module(fs, handles, size):
    for h in handles:
        offset = 0
        while offset < size:
            fs.read(h, MiB, offset)
            offset += MiB

def read_local(fds, size):
    for fd in fds:
        offset = 0
        while offset < size:
            os.pread(fd, MiB, offset)
            offset += MiB

def small_files(fs, prefix, count, data):
    for i in range(count):
        h = fs.create(prefix + str(i))
        fs.write(h, data, 0)
        fs.close(h)

def in_threads(count, read, source, items, size):
    shares = [items[i::count] for i in range(count)]
    threads = [threading.Thread(target=read, args=(source, share, size) if source is not None else (share, size))
               for share in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
)";

// Started before any Python object exists, never finalised.
struct Interpreter {
  Interpreter() {
    py::initialize_interpreter();
    py::module_::import("orvik_native");
  }
};

class Runtime {
 public:
  Runtime() {
    if (!chain_.Ready()) {
      throw std::runtime_error("The S3 server did not start: run ./dev deps");
    }
    fs_test::FsClientOptions options;
    options.localSettings = {Config::Setting("DataCache.Size", static_cast<uint32_t>(4 * fileMiB + 64))};
    client_ = &chain_.AddClient(options);
    facade_ = std::make_unique<FileSystemAspects>(client_->Actor(), nullptr);
    wrapper_ = std::make_shared<PythonModule::PythonFileSystemWrapper>(facade_.get());

    boost::filesystem::create_directories(dir_.Sub("whole").parent_path());
    const uint64_t size = fileMiB * kMiB;
    const std::string whole = RandomBytes(size, 1);
    client_->WriteFile("/whole", whole);
    WriteLocal(dir_.Sub("whole"), whole);
    for (int i = 0; i < kFiles; ++i) {
      const std::string part = RandomBytes(size / kFiles, 2 + i);
      client_->WriteFile("/part" + std::to_string(i), part);
      WriteLocal(dir_.Sub("part" + std::to_string(i)), part);
    }
    // Written back to the object store now, not by the cache in the
    // background: the small files' uploads would otherwise queue at the
    // object store behind these files' and time them.
    facade_->SyncAll();

    py::exec(kDrivers, globals_);
    smallBytes_ = RandomBytes(kSmallFileSize, 99);
    smallData_ = py::bytes(smallBytes_);
    pyFileSystem_ = py::cast(wrapper_);
    const py::object open = pyFileSystem_.attr("open");
    whole_ = py::list();
    whole_.append(open("/whole", "r"));
    wholeFd_ = py::list();
    wholeFd_.append(OpenLocal(dir_.Sub("whole")));
    for (int i = 0; i < kFiles; ++i) {
      parts_.append(open("/part" + std::to_string(i), "r"));
      partFds_.append(OpenLocal(dir_.Sub("part" + std::to_string(i))));
    }
    // Every file read once: its blocks in the data cache, its pages in the
    // page cache.
    ReadModule(1, whole_, size);
    ReadModule(1, parts_, size / kFiles);
    ReadLocal(1, wholeFd_, size);
    ReadLocal(1, partFds_, size / kFiles);
  }

  ~Runtime() {
    // The Python objects first, while the interpreter (never finalised)
    // and the facade still stand; the wrapper lets go of the facade.
    whole_ = py::list();
    parts_ = py::list();
    pyFileSystem_ = py::object();
    smallData_ = py::bytes();
    globals_ = py::dict();
    wrapper_->Detach();
  }

  void ReadModule(int threads, const py::list& handles, uint64_t size) {
    globals_["in_threads"](threads, globals_["read_module"], pyFileSystem_, handles, size);
  }
  void ReadLocal(int threads, const py::list& fds, uint64_t size) {
    globals_["in_threads"](threads, globals_["read_local"], py::none(), fds, size);
  }

  /// The facade's reads of the whole file in 1 MiB calls, into `buffer`.
  void ReadFacade(std::string& buffer) {
    const FsEntry entry = facade_->GetEntry("/whole", 0);
    const FileContext context{entry.linkId, entry.fileId, kLiveFileSystemSnapshotId};
    BasicMutableBuffer view(buffer.data(), buffer.size());
    for (uint64_t offset = 0; offset < fileMiB * kMiB; offset += kMiB) {
      benchmark::DoNotOptimize(facade_->Read(context, &view, offset));
    }
  }

  /// kSmallFiles new files below a directory of their own, from Python.
  void SmallFilesModule(const std::string& directory) {
    globals_["small_files"](pyFileSystem_, directory + "/f", kSmallFiles, smallData_);
  }
  /// The same from C++ on the facade.
  void SmallFilesFacade(const std::string& directory) {
    for (int i = 0; i < kSmallFiles; ++i) {
      const FileHandle handle =
          facade_->Create(directory + "/f" + std::to_string(i), FileSystem::LockingOptions{0, "", false});
      facade_->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId},
                     MemRange(smallBytes_.data(), smallBytes_.size()), 0);
      facade_->Flush(handle);
      facade_->Close(handle);
    }
  }
  /// A new directory for one round's files (made outside the timing).
  std::string NewSmallDirectory() {
    const std::string directory = "/small" + std::to_string(smallRounds_++);
    static_cast<void>(facade_->CreateDir(directory));
    return directory;
  }

  const py::list& Whole() const { return whole_; }
  const py::list& WholeFd() const { return wholeFd_; }
  const py::list& Parts() const { return parts_; }
  const py::list& PartFds() const { return partFds_; }

 private:
  static void WriteLocal(const boost::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
  }
  int OpenLocal(const boost::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      throw std::runtime_error("cannot open " + path.string());
    }
    return fd;
  }

  Interpreter interpreter_;
  bench_support::ScratchDir dir_;
  fs_test::FileSystemActorChain chain_;
  fs_test::FsClient* client_ = nullptr;
  std::unique_ptr<FileSystemAspects> facade_;
  std::shared_ptr<PythonModule::PythonFileSystemWrapper> wrapper_;
  py::dict globals_;
  py::object pyFileSystem_;
  py::list whole_;
  py::list wholeFd_;
  py::list parts_;
  py::list partFds_;
  std::string smallBytes_;
  py::bytes smallData_;
  int smallRounds_ = 0;
};

// Made by the first benchmark that runs, ended before main returns: the
// chain's threads must stop before the process tears its statics down.
std::unique_ptr<Runtime> runtime;

Runtime& GetRuntime() {
  if (!runtime) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

void BM_ReadModule(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  for (auto _ : state) {
    runtime.ReadModule(1, runtime.Whole(), fileMiB * kMiB);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_ReadFacade(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  std::string buffer(kMiB, '\0');
  for (auto _ : state) {
    runtime.ReadFacade(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_ReadPread(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  for (auto _ : state) {
    runtime.ReadLocal(1, runtime.WholeFd(), fileMiB * kMiB);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_ThreadsModule(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    runtime.ReadModule(threads, runtime.Parts(), fileMiB * kMiB / kFiles);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_ThreadsPread(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    runtime.ReadLocal(threads, runtime.PartFds(), fileMiB * kMiB / kFiles);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_SmallFilesModule(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = runtime.NewSmallDirectory();
    state.ResumeTiming();
    runtime.SmallFilesModule(directory);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

void BM_SmallFilesFacade(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = runtime.NewSmallDirectory();
    state.ResumeTiming();
    runtime.SmallFilesFacade(directory);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallFiles));
}

BENCHMARK(BM_ReadModule)->Name("Read/Module")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFacade)->Name("Read/Facade")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPread)->Name("Read/Pread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadsModule)->Name("Threads/Module")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadsPread)->Name("Threads/Pread")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallFilesModule)->Name("SmallFiles/Module")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallFilesFacade)->Name("SmallFiles/Facade")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_support::RunWithMiBOption(argc, argv, "mib", fileMiB);
  runtime.reset();
  return status;
}
