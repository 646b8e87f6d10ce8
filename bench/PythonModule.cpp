// bench-links: PythonModule S3Store ObjectStoreCommon ObjectStoreInterface Actors KeyStore Common
// The module's rows of whole-file speed, each against its baseline in the
// same iteration (the two timed one after the other, so that the machine's
// load meets both alike), every product side made through the Python module
// in an interpreter embedded here, on a real daemon linked to a hub-backed
// kelsum: s3rver (checking SigV4), the hub for tests and the web service for
// tests, each a program of its own on 127.0.0.1, started by the harness of
// the module's hub tests (tests/python/hub/kelsum_peers.py). The daemons run
// in this process, so that a profile of it (perf record -g) shows the whole
// chain under the caller's Python.
//
//   Write        FileSystem.create, writes of 4 MiB, close and sync_all (which
//                returns once the bucket holds the file) of --mib MiB of
//                fresh random bytes, against signed PUTs of the same number of
//                objects of the same sizes as the bucket holds for such a
//                file, cut from the same bytes, to the same s3rver through
//                the product's own S3 store (its SigV4 signing over its
//                libcurl client), with as many in flight as the object-store
//                scheduler allows uploads by default (64).
//   ColdRead     a file of --mib MiB read whole in 4 MiB calls by a daemon
//                linked afresh (an empty data cache, a new node) against
//                signed GETs of the objects the bucket holds for that file,
//                through the same store, 64 in flight (the scheduler's
//                default for downloads). The daemon is made and linked
//                outside the timing.
//   Read         the file read again by the daemon that wrote it (every
//                block in its data cache) in 1 MiB calls against os.pread of
//                a local file of the same bytes in the page cache.
//   Threads/N    the same bytes as 8 files of an eighth each, read by N Python
//                threads (1 or 8) against os.pread by as many: whether the
//                module's reads release the interpreter lock shows as 8
//                threads beating 1.
//   Create/N     create and close of empty files by N Python threads (1 or
//                16) against os.open (O_CREAT) and close of as many new local
//                files by as many: files per second.
//   CreateDirs/N create_dir of new directories side by side in one directory
//                by N Python threads (1 or 8) against os.mkdir of as many
//                local directories by as many: directories per second.
//   SmallFiles/N create, write of 4 KiB and close of new files by N Python
//                threads, then sync_all, against signed PUTs of as many 4 KiB
//                objects N at a time.
//   UnlinkWaiting unlink_kelsum of a daemon one of whose Python threads
//                waits in a blocking lock_byte_range of a range the writer
//                holds, its attempt held in the hub's retries (about 4 s;
//                the call is withdrawn without waiting for their answer,
//                and would otherwise poll for minutes), against the same
//                daemon's unlink once linked again with no call running:
//                unlinks per second. The goal is an unlink within a second,
//                as quick as a plain one.
//   LockRefusal  the first refusal of a non-blocking byte-range lock that a
//                second daemon (linked for the row) asks for, of a fresh file
//                whose range the writer holds "exclusive", against the grant
//                of the same range of another fresh file that nobody holds
//                (the same "LockFiles" at the hub, then the fetch of the
//                file's metadata): a refusal that waited at the hub before it
//                answered shows as a ratio far above 1.
//   LockedClose/N the close of a fresh file opened "w" with "exclusive" after a
//                write of 4 KiB (it returns once the file's data is in the
//                bucket and its metadata at the hub) against the close of
//                another fresh file opened "w" without a lock after the same
//                write (it returns once both are in the local stores). N other
//                files were written and closed without a lock just before
//                either close: whether the locked close takes them along.
//   LockedUnlock the unlock of a byte range of a handle that stays open, after
//                a write of 4 KiB under it (it returns once that write is in
//                the bucket and at the hub, so that the range's next holder
//                reads it) against the close of another fresh file opened "w"
//                with "exclusive" after the same write: an unlock that hands
//                a range on costs what a locked close does.
//   DeepDelete/N delete_dir(recursive=True) of a chain of N directories, each
//                in the one before, against the same call on N directories,
//                all but the first side by side in it: the same entries
//                removed, only their depth differs. The goal is a delete
//                whose time grows with the entries alone, a ratio near 1
//                (1,001 and 2,001 levels took 5.0 s and 20.4 s, a time that
//                grew with the square of the depth; then 0.35 s and 0.97 s,
//                ratios 1.8 and 2.2, while the walk named each entry by its
//                path). Both trees are made outside the timing, the chain
//                from its deepest directory up by moves, so that no call
//                names a path as long as its depth.
//   DeepDeleteInMemory/N the same on a daemon linked to the in-memory kelsum of
//                the same web service, up to 50,000 levels: on the hub every
//                directory of the chain takes its lock from the hub as a name
//                is made in it, and 50,000 of them took some 40 minutes to
//                make on this machine, where the delete itself takes seconds.
//   ChainedMakes/N create_dir of N directories, each in the one made just
//                before, against N made side by side in one directory: each
//                of the first takes the lock of a directory the daemon has
//                just made, from the hub, where the second finds its
//                directory's lock held already. The goal is a ratio near 1;
//                while every such lock went to the hub with a hundred
//                prelocks of ids no entry takes, a make of the chain took
//                25 ms against 5.3 ms (ratio 4.8), and 12 ms against 4.3 ms
//                (2.8) without them, in one run on a quiet machine.
//
// Each row prints "ratio" (the product's time over its baseline's, above 1
// is slower) and the two rates. Inputs, files, descriptors and daemons are
// made outside the timing.
//
// The files hold --mib=N MiB (16 by default, so that ./dev test's brief run
// stays short); the documented run is a 1 GiB file, a few repetitions:
//   build/bench/bench_PythonModule --mib=1024 --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pybind11/embed.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BenchSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "Python/ModuleDefinition.h"

PYBIND11_EMBEDDED_MODULE(orvik_native, module) { PythonModule::DefineOrvikNative(module); }

namespace {

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kChunk = 4 * kMiB;
constexpr int kFiles = 8;
// The object-store scheduler's default MaxUploadConns and MaxDownloadConns.
constexpr uint32_t kConnections = 64;
constexpr int kCreates = 100;
constexpr int kSmallFiles = 32;
constexpr uint64_t kSmallFileSize = 4096;
uint64_t fileMiB = 16;

constexpr char kDrivers[] = R"(
import contextlib
import glob
import os
import shutil
import threading
import time

import kelsum_peers
import orvik_native

MiB = 1 << 20
peers_stack = contextlib.ExitStack()

def start_peers(root, hub, webservice, kelsum_init, launcher):
    programs = kelsum_peers.Programs(hub, webservice, kelsum_init, launcher)
    return peers_stack.enter_context(kelsum_peers.running_kelsum(root, programs))

def stop_peers():
    peers_stack.close()

def start_daemon(peers, directory, cache_mib):
    settings = dict(kelsum_peers.daemon_settings(peers, directory))
    settings["fs.cache.size"] = str(cache_mib)
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    daemon.authenticate(peers.token)
    fs = daemon.link_kelsum(peers.workspace_id, kelsum_peers.KELSUM, "", "")
    return daemon, fs

def start_memory_daemon(peers, directory):
    settings = dict(kelsum_peers.daemon_settings(peers, directory), memfs="true")
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    daemon.authenticate(peers.token)
    fs = daemon.link_kelsum(peers.workspace_id, "", peers.kelsum_id, "")
    return daemon, fs

def stop_daemon(daemon, directory):
    daemon.unlink_kelsum()
    daemon.stop()
    shutil.rmtree(directory, ignore_errors=True)

def random_chunks(size, chunk):
    return [os.urandom(min(chunk, size - offset)) for offset in range(0, size, chunk)]

def write_file(fs, path, chunks):
    h = fs.create(path)
    offset = 0
    for data in chunks:
        fs.write(h, data, offset)
        offset += len(data)
    fs.close(h)
    fs.sync_all()

def write_local(path, chunks):
    with open(path, "wb") as stream:
        for data in chunks:
            stream.write(data)

def read_file(fs, path, size, chunk):
    h = fs.open(path, "r")
    offset = 0
    while offset < size:
        fs.read(h, chunk, offset)
        offset += chunk
    fs.close(h)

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

def run_threads(works):
    """Each work in a thread of its own; the first failure is raised."""
    failures = []
    def run(work):
        try:
            work()
        except BaseException as failure:
            failures.append(failure)
    threads = [threading.Thread(target=run, args=(work,)) for work in works]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]

def in_threads(count, read, source, items, size):
    shares = [items[i::count] for i in range(count)]
    if source is None:
        run_threads([lambda share=share: read(share, size) for share in shares])
    else:
        run_threads([lambda share=share: read(source, share, size) for share in shares])

def create_files(fs, prefix, count, threads):
    def make(first):
        for i in range(first, count, threads):
            fs.close(fs.create(prefix + str(i)))
    run_threads([lambda first=first: make(first) for first in range(threads)])

def create_dirs(fs, prefix, count, threads):
    def make(first):
        for i in range(first, count, threads):
            fs.create_dir(prefix + str(i))
    run_threads([lambda first=first: make(first) for first in range(threads)])

def create_local_dirs(prefix, count, threads):
    def make(first):
        for i in range(first, count, threads):
            os.mkdir(prefix + str(i), 0o700)
    run_threads([lambda first=first: make(first) for first in range(threads)])

def create_local(prefix, count, threads):
    def make(first):
        for i in range(first, count, threads):
            os.close(os.open(prefix + str(i), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    run_threads([lambda first=first: make(first) for first in range(threads)])

def wait_for(condition, what, deadline=120):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise RuntimeError("not within %d s: %s" % (deadline, what))
        time.sleep(0.02)

def log_count(root, text):
    found = 0
    for path in glob.glob(os.path.join(root, "**", "log", "*"), recursive=True) + \
            glob.glob(os.path.join(root, "**", "*.log*"), recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as stream:
                found += stream.read().count(text.encode())
    return found

def hold_range(fs, path):
    h = fs.create(path)
    fs.write(h, b"l" * 100, 0)
    fs.close(h)
    fs.sync_all()
    h = fs.open(path, "r+")
    if not fs.lock_byte_range(h, 0, 100, "exclusive", False):
        raise RuntimeError("the writer did not get the range of " + path)
    return h

def start_waiting(peers, directory, logs, path):
    """A daemon of its own, debug lines logged, one of whose threads waits
    in a blocking lock of the range the writer holds of `path`, once its
    locking client has taken the request."""
    settings = dict(kelsum_peers.daemon_settings(peers, directory), logLevel="debug")
    daemon = orvik_native.Daemon(settings)
    daemon.start()
    daemon.authenticate(peers.token)
    fs = daemon.link_kelsum(peers.workspace_id, kelsum_peers.KELSUM, "", "")
    wait_for(lambda: fs.file_exists(path), path + " reaches the waiter")
    h = fs.open(path, "r+")
    outcome = {}
    def wait():
        try:
            outcome["granted"] = fs.lock_byte_range(h, 0, 100, "exclusive", True)
        except BaseException as failure:
            outcome["error"] = failure
    before = log_count(logs, "WaitType: Blocking")
    thread = threading.Thread(target=wait)
    thread.start()
    wait_for(lambda: log_count(logs, "WaitType: Blocking") > before, "the waiter's lock waits")
    return daemon, thread, outcome

def withdrawn(thread, outcome):
    thread.join(120)
    return not thread.is_alive() and isinstance(outcome.get("error"), RuntimeError)

def relink(peers, daemon):
    daemon.link_kelsum(peers.workspace_id, kelsum_peers.KELSUM, "", "")

def small_files(fs, prefix, count, data, threads):
    def make(first):
        for i in range(first, count, threads):
            h = fs.create(prefix + str(i))
            fs.write(h, data, 0)
            fs.close(h)
    run_threads([lambda first=first: make(first) for first in range(threads)])
    fs.sync_all()

def held_range(holder, asker, path):
    """Two fresh files that the asker has seen; the holder holds bytes 0 to
    99 of the first "exclusive". The holder's handle of the first, and the
    asker's of the first and of the second."""
    for name in (path, path + "-free"):
        h = holder.create(name)
        holder.write(h, b"l" * 100, 0)
        holder.close(h)
    holder.sync_all()
    end = time.monotonic() + 120
    while not asker.file_exists(path + "-free"):
        if time.monotonic() > end:
            raise RuntimeError(path + " never reached the asker")
        asker.sync_all()
    mine = holder.open(path, "r+")
    if not holder.lock_byte_range(mine, 0, 100, "exclusive", False):
        raise RuntimeError("the holder could not lock a free range of " + path)
    return mine, asker.open(path, "r+"), asker.open(path + "-free", "r+")

def try_lock(fs, handle, expected):
    if fs.lock_byte_range(handle, 0, 100, "exclusive", False) != expected:
        raise RuntimeError("a range another daemon holds was granted" if expected else "a free range was refused")

def written_open(fs, path, data, share):
    handle = fs.open(path, "w", share) if share else fs.open(path, "w")
    fs.write(handle, data)
    return handle

def written_range(fs, path, data):
    """A handle of a fresh file (made and closed first, so that no make's
    push falls in the timing) with a byte range of it locked and written."""
    fs.close(fs.create(path))
    handle = fs.open(path, "r+")
    if not fs.lock_byte_range(handle, 0, len(data), "write"):
        raise RuntimeError("the range of " + path + " was refused")
    fs.write(handle, data, 0)
    return handle

def closed_files(fs, prefix, count, data):
    for i in range(count):
        handle = fs.open(f"{prefix}{i}", "w")
        fs.write(handle, data)
        fs.close(handle)

def deep_tree(fs, top, count):
    path = top
    fs.create_dir(path)
    for _ in range(count - 1):
        path += "/d"
        fs.create_dir(path)

def moved_deep_tree(fs, top, count):
    # The chain made from its deepest directory up, each new top directory
    # taking the chain below it by a move: every call names short paths,
    # where the calls of deep_tree name paths as long as the depth.
    fs.create_dir(top + "-0")
    for index in range(1, count):
        fs.create_dir(f"{top}-{index}")
        fs.move(f"{top}-{index - 1}", f"{top}-{index}/d")
    fs.move(f"{top}-{count - 1}", top)

def wide_tree(fs, top, count):
    fs.create_dir(top)
    for index in range(count - 1):
        fs.create_dir(f"{top}/d{index}")

def let_go(holder, mine, asker, theirs, free):
    holder.unlock_byte_range(mine, 0, 100)
    holder.close(mine)
    asker.close(theirs)
    asker.close(free)
)";

// Started before any Python object exists, never finalised.
struct Interpreter {
  Interpreter() {
    py::initialize_interpreter();
    py::module_::import("sys").attr("path").attr("insert")(0, ORVIK_PYTHON_HUB_TESTS);
  }
};

/// The objects of a file as the bucket holds them.
struct StoredObject {
  std::string key;
  uint64_t size = 0;
};

/// Seconds spent in `work`.
template <typename Work>
double Timed(Work&& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The two sides of a row, summed over its iterations, shown as the
/// product's rate, the baseline's and their ratio.
struct RowTimes {
  double product = 0;
  double baseline = 0;

  void Report(benchmark::State& state, double unitsPerIteration, const char* unit) const {
    const double units = unitsPerIteration * static_cast<double>(state.iterations());
    state.counters["ratio"] = baseline > 0 ? product / baseline : 0;
    state.counters[std::string("module_") + unit] = product > 0 ? units / product : 0;
    state.counters[std::string("baseline_") + unit] = baseline > 0 ? units / baseline : 0;
  }
};

class Runtime {
 public:
  Runtime()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            DispatcherWorkerCount(bench_support::UsableCpus()))) {
    py::exec(kDrivers, globals_);
    peers_ = globals_["start_peers"](dir_.Sub("peers").string(), ORVIK_TEST_HUB, ORVIK_TEST_WEBSERVICE,
                                     ORVIK_TEST_KELSUM_INIT, ORVIK_S3RVER_LAUNCHER);
    bucket_ = peers_.attr("bucket").cast<std::string>();
    MakeStore(peers_.attr("s3_endpoint").cast<std::string>());

    // The writer: room in its cache for what it reads back, for a file it
    // writes and for the small files.
    const uint64_t size = fileMiB * kMiB;
    const py::tuple writer = globals_["start_daemon"](peers_, dir_.Sub("writer").string(), 4 * fileMiB + 512);
    writerDaemon_ = writer[0];
    fs_ = writer[1];

    // The file every read row reads, and the objects the bucket holds for it.
    const std::set<std::string> before = BucketKeys();
    const py::list whole = globals_["random_chunks"](size, kChunk);
    globals_["write_file"](fs_, "/whole", whole);
    for (const StoredObject& object : ListBucket()) {
      if (before.count(object.key) == 0) {
        wholeObjects_.push_back(object);
      }
    }
    if (wholeObjects_.empty()) {
      throw std::runtime_error("the bucket holds no object of the written file");
    }
    globals_["write_local"](dir_.Sub("whole").string(), whole);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "part" + std::to_string(i);
      const py::list part = globals_["random_chunks"](size / kFiles, kChunk);
      globals_["write_file"](fs_, "/" + name, part);
      globals_["write_local"](dir_.Sub(name).string(), part);
    }

    const py::object open = fs_.attr("open");
    wholeHandle_.append(open("/whole", "r"));
    wholeFd_.append(OpenLocal(dir_.Sub("whole")));
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "part" + std::to_string(i);
      parts_.append(open("/" + name, "r"));
      partFds_.append(OpenLocal(dir_.Sub(name)));
    }
    // Every file read once: its pages in the page cache, and what the
    // writer's cache holds settled.
    ReadModule(1, wholeHandle_, size);
    ReadModule(1, parts_, size / kFiles);
    ReadLocal(1, wholeFd_, size);
    ReadLocal(1, partFds_, size / kFiles);
    smallData_ = py::bytes(std::string(kSmallFileSize, 's'));
    fs_.attr("create_dir")("/rows");
  }

  ~Runtime() {
    // The Python objects first, while the interpreter (never finalised)
    // stands; then the peers, then the baseline's store.
    for (const py::handle fd : wholeFd_) {
      ::close(fd.cast<int>());
    }
    for (const py::handle fd : partFds_) {
      ::close(fd.cast<int>());
    }
    wholeHandle_ = py::list();
    parts_ = py::list();
    fs_ = py::object();
    if (!memoryFs_.is_none()) {
      memoryFs_ = py::none();
      globals_["stop_daemon"](memoryDaemon_, dir_.Sub("memory").string());
      memoryDaemon_ = py::object();
    }
    globals_["stop_daemon"](writerDaemon_, dir_.Sub("writer").string());
    writerDaemon_ = py::object();
    smallData_ = py::bytes();
    peers_ = py::object();
    globals_["stop_peers"]();
    globals_ = py::dict();
  }

  py::dict& Globals() { return globals_; }
  const py::object& Fs() const { return fs_; }
  /// A daemon linked to an in-memory kelsum of the same web service, made
  /// at the first call.
  const py::object& MemoryFs() {
    if (memoryFs_.is_none()) {
      const py::tuple memory = globals_["start_memory_daemon"](peers_, dir_.Sub("memory").string());
      memoryDaemon_ = memory[0];
      memoryFs_ = memory[1];
    }
    return memoryFs_;
  }
  const py::object& Peers() const { return peers_; }
  const py::list& WholeHandle() const { return wholeHandle_; }
  const py::list& WholeFd() const { return wholeFd_; }
  const py::list& Parts() const { return parts_; }
  const py::list& PartFds() const { return partFds_; }
  const py::bytes& SmallData() const { return smallData_; }
  const std::vector<StoredObject>& WholeObjects() const { return wholeObjects_; }
  const bench_support::ScratchDir& Dir() const { return dir_; }

  void ReadModule(int threads, const py::list& handles, uint64_t size) {
    globals_["in_threads"](threads, globals_["read_module"], fs_, handles, size);
  }
  void ReadLocal(int threads, const py::list& fds, uint64_t size) {
    globals_["in_threads"](threads, globals_["read_local"], py::none(), fds, size);
  }

  /// A name no row used before.
  std::string Fresh(const std::string& stem) { return stem + std::to_string(names_++); }

  /// Signed PUTs of `bodies` under `prefix`, `window` of them in flight.
  void PutAll(const std::string& prefix, const std::vector<MemRange>& bodies, size_t window) {
    std::deque<std::future<void>> inFlight;
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (inFlight.size() == window) {
        inFlight.front().get();
        inFlight.pop_front();
      }
      inFlight.push_back(MakeExternalCall(0, store_, &ObjectStore::PutObject, bucket_, prefix + std::to_string(i),
                                          bodies[i], ObjectStoreRetryStrategy::NoRetry));
    }
    for (std::future<void>& call : inFlight) {
      call.get();
    }
  }

  /// Signed GETs of `objects`, `buffers.size()` of them in flight, each into
  /// a buffer of its own slot; the bytes read.
  uint64_t GetAll(const std::vector<StoredObject>& objects, std::vector<std::string>& buffers) {
    std::deque<std::pair<std::future<MemRange>, size_t>> inFlight;
    std::vector<std::unique_ptr<BasicMutableBuffer>> views;
    for (std::string& buffer : buffers) {
      views.push_back(std::make_unique<BasicMutableBuffer>(buffer.data(), buffer.size()));
    }
    uint64_t read = 0;
    size_t next = 0;
    for (const StoredObject& object : objects) {
      size_t slot = next < views.size() ? next++ : 0;
      if (inFlight.size() == views.size()) {
        read += inFlight.front().first.get().Size();
        slot = inFlight.front().second;
        inFlight.pop_front();
      }
      inFlight.emplace_back(MakeExternalCall(0, store_, &ObjectStore::GetObject, bucket_, object.key,
                                             views[slot].get(), uint64_t{0}, GetObjectOptions()),
                            slot);
    }
    for (auto& [call, slot] : inFlight) {
      read += call.get().Size();
    }
    return read;
  }

 private:
  void MakeStore(const std::string& endpoint) {
    AwsSdkManager::InitApi();
    const ObjectStoreProviderConfig provider(
        {{"provider", "aws"},
         {"region", "us-east-1"},
         {"endpoint", endpoint},
         {"protocol", "http"},
         {"accessKeyId", py::module_::import("kelsum_peers").attr("S3_ACCESS_KEY").cast<std::string>()},
         {"secretKey", py::module_::import("kelsum_peers").attr("S3_SECRET_KEY").cast<std::string>()}});
    store_ = system_.CreateActorOf(system_.GetDispatcher(), "S3Store",
                                   MakeS3StoreBuilder(provider, ObjectStoreConcurrency{kConnections, kConnections},
                                                      StorageClass::Standard, std::nullopt, false));
  }

  std::vector<StoredObject> ListBucket() {
    py::gil_scoped_release released;
    std::vector<StoredObject> objects;
    ListObjectsContext context;
    do {
      for (const ObjectInfo& info :
           CallExternal(0, store_, &ObjectStore::ListObjects, bucket_, std::string(), &context)) {
        objects.push_back(StoredObject{info.key, info.size});
      }
    } while (context.truncated);
    return objects;
  }
  std::set<std::string> BucketKeys() {
    std::set<std::string> keys;
    for (const StoredObject& object : ListBucket()) {
      keys.insert(object.key);
    }
    return keys;
  }

  static int OpenLocal(const boost::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      throw std::runtime_error("cannot open " + path.string());
    }
    return fd;
  }

  Interpreter interpreter_;
  bench_support::ScratchDir dir_;
  ActorSystem system_;
  ActorRef store_;
  std::string bucket_;
  py::dict globals_;
  py::object peers_;
  py::object writerDaemon_;
  py::object fs_;
  py::object memoryDaemon_;
  py::object memoryFs_ = py::none();
  std::vector<StoredObject> wholeObjects_;
  py::list wholeHandle_;
  py::list wholeFd_;
  py::list parts_;
  py::list partFds_;
  py::bytes smallData_;
  uint64_t names_ = 0;
};

// Made by the first benchmark that runs, ended before main returns: the
// daemons and the peers must stop before the process tears its statics down.
std::unique_ptr<Runtime> runtime;

Runtime& GetRuntime() {
  if (!runtime) {
    runtime = std::make_unique<Runtime>();
  }
  return *runtime;
}

/// The bodies of signed PUTs as large as the objects the bucket holds for a
/// file, cut from `chunks` (each object from within one chunk, the chunks
/// taken in turn).
std::vector<MemRange> BodiesLike(const std::vector<StoredObject>& objects, const py::list& chunks) {
  std::vector<MemRange> bodies;
  size_t chunk = 0;
  uint64_t offset = 0;
  for (const StoredObject& object : objects) {
    for (size_t tried = 0;; ++tried) {
      const auto data = chunks[chunk].cast<std::string_view>();
      if (offset + object.size <= data.size()) {
        bodies.emplace_back(data.data() + offset, object.size);
        offset += object.size;
        break;
      }
      if (tried > chunks.size()) {
        throw std::runtime_error("an object of the file is larger than a write");
      }
      chunk = (chunk + 1) % chunks.size();
      offset = 0;
    }
  }
  return bodies;
}

void BM_Write(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  RowTimes times;
  for (auto _ : state) {
    const py::list chunks = g["random_chunks"](fileMiB * kMiB, kChunk);
    const std::vector<MemRange> bodies = BodiesLike(runtime.WholeObjects(), chunks);
    const std::string path = runtime.Fresh("/rows/written");
    const double product = Timed([&] { g["write_file"](runtime.Fs(), path, chunks); });
    double baseline = 0;
    {
      py::gil_scoped_release released;
      baseline = Timed([&] { runtime.PutAll("baseline/put/", bodies, kConnections); });
    }
    runtime.Fs().attr("delete")(path);
    times.product += product;
    times.baseline += baseline;
    state.SetIterationTime(product);
  }
  times.Report(state, static_cast<double>(fileMiB), "MiBps");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_ColdRead(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  RowTimes times;
  std::vector<std::string> buffers(kConnections);
  uint64_t largest = 0;
  for (const StoredObject& object : runtime.WholeObjects()) {
    largest = std::max(largest, object.size);
  }
  for (std::string& buffer : buffers) {
    buffer.assign(largest, '\0');
  }
  for (auto _ : state) {
    const std::string directory = runtime.Dir().Sub(runtime.Fresh("reader")).string();
    const py::tuple reader = g["start_daemon"](runtime.Peers(), directory, 2 * fileMiB + 512);
    const double product = Timed([&] { g["read_file"](reader[1], "/whole", fileMiB * kMiB, kChunk); });
    uint64_t read = 0;
    double baseline = 0;
    {
      py::gil_scoped_release released;
      baseline = Timed([&] { read = runtime.GetAll(runtime.WholeObjects(), buffers); });
    }
    g["stop_daemon"](reader[0], directory);
    if (read == 0) {
      state.SkipWithError("the GETs read nothing");
      return;
    }
    times.product += product;
    times.baseline += baseline;
    state.SetIterationTime(product);
  }
  times.Report(state, static_cast<double>(fileMiB), "MiBps");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_Read(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  RowTimes times;
  const int threads = static_cast<int>(state.range(0));
  const bool whole = threads == 0;
  const py::list& handles = whole ? runtime.WholeHandle() : runtime.Parts();
  const py::list& fds = whole ? runtime.WholeFd() : runtime.PartFds();
  const uint64_t size = whole ? fileMiB * kMiB : fileMiB * kMiB / kFiles;
  for (auto _ : state) {
    const double product = Timed([&] { runtime.ReadModule(std::max(threads, 1), handles, size); });
    times.baseline += Timed([&] { runtime.ReadLocal(std::max(threads, 1), fds, size); });
    times.product += product;
    state.SetIterationTime(product);
  }
  times.Report(state, static_cast<double>(fileMiB), "MiBps");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileMiB * kMiB));
}

void BM_Create(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int threads = static_cast<int>(state.range(0));
  RowTimes times;
  for (auto _ : state) {
    const std::string directory = runtime.Fresh("/rows/created");
    runtime.Fs().attr("create_dir")(directory);
    const boost::filesystem::path local = runtime.Dir().Sub(directory.substr(6));
    boost::filesystem::create_directories(local);
    const double product = Timed([&] { g["create_files"](runtime.Fs(), directory + "/f", kCreates, threads); });
    times.baseline += Timed([&] { g["create_local"]((local / "f").string(), kCreates, threads); });
    times.product += product;
    state.SetIterationTime(product);
  }
  times.Report(state, kCreates, "files_per_s");
  state.SetItemsProcessed(state.iterations() * kCreates);
}

void BM_CreateDirs(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int threads = static_cast<int>(state.range(0));
  RowTimes times;
  for (auto _ : state) {
    const std::string directory = runtime.Fresh("/rows/dirs");
    runtime.Fs().attr("create_dir")(directory);
    const boost::filesystem::path local = runtime.Dir().Sub(directory.substr(6));
    boost::filesystem::create_directories(local);
    const double product = Timed([&] { g["create_dirs"](runtime.Fs(), directory + "/d", kCreates, threads); });
    times.baseline += Timed([&] { g["create_local_dirs"]((local / "d").string(), kCreates, threads); });
    times.product += product;
    state.SetIterationTime(product);
  }
  times.Report(state, kCreates, "dirs_per_s");
  state.SetItemsProcessed(state.iterations() * kCreates);
}

void BM_SmallFiles(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int threads = static_cast<int>(state.range(0));
  RowTimes times;
  const auto data = runtime.SmallData().cast<std::string_view>();
  const std::vector<MemRange> bodies(kSmallFiles, MemRange(data.data(), data.size()));
  for (auto _ : state) {
    const std::string directory = runtime.Fresh("/rows/small");
    runtime.Fs().attr("create_dir")(directory);
    const double product =
        Timed([&] { g["small_files"](runtime.Fs(), directory + "/f", kSmallFiles, runtime.SmallData(), threads); });
    double baseline = 0;
    {
      py::gil_scoped_release released;
      baseline = Timed([&] { runtime.PutAll("baseline/small/", bodies, static_cast<size_t>(threads)); });
    }
    times.product += product;
    times.baseline += baseline;
    state.SetIterationTime(product);
  }
  times.Report(state, kSmallFiles, "files_per_s");
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

void BM_LockRefusal(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const std::string directory = runtime.Dir().Sub(runtime.Fresh("asker")).string();
  const py::tuple asker = g["start_daemon"](runtime.Peers(), directory, 512);
  const py::object fs = asker[1];
  RowTimes times;
  try {
    for (auto _ : state) {
      const py::tuple handles = g["held_range"](runtime.Fs(), fs, runtime.Fresh("/rows/locked"));
      const double product = Timed([&] { g["try_lock"](fs, handles[1], false); });
      times.baseline += Timed([&] { g["try_lock"](fs, handles[2], true); });
      g["let_go"](runtime.Fs(), handles[0], fs, handles[1], handles[2]);
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  g["stop_daemon"](asker[0], directory);
  times.Report(state, 1, "answers_per_s");
}

void BM_LockedClose(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int others = static_cast<int>(state.range(0));
  RowTimes times;
  const py::object close = runtime.Fs().attr("close");
  try {
    for (auto _ : state) {
      const std::string directory = runtime.Fresh("/rows/close");
      runtime.Fs().attr("create_dir")(directory);
      g["closed_files"](runtime.Fs(), directory + "/a", others, runtime.SmallData());
      const py::object locked =
          g["written_open"](runtime.Fs(), directory + "/locked", runtime.SmallData(), "exclusive");
      const double product = Timed([&] { close(locked); });
      g["closed_files"](runtime.Fs(), directory + "/b", others, runtime.SmallData());
      const py::object plain =
          g["written_open"](runtime.Fs(), directory + "/plain", runtime.SmallData(), py::none());
      times.baseline += Timed([&] { close(plain); });
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  times.Report(state, 1, "closes_per_s");
  state.SetItemsProcessed(state.iterations());
}

void BM_DeepDelete(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int64_t count = state.range(0);
  RowTimes times;
  const py::object deleteDir = runtime.Fs().attr("delete_dir");
  try {
    for (auto _ : state) {
      const std::string deep = runtime.Fresh("/rows/deep");
      g["moved_deep_tree"](runtime.Fs(), deep, count);
      const double product = Timed([&] { deleteDir(deep, true); });
      const std::string wide = runtime.Fresh("/rows/wide");
      g["wide_tree"](runtime.Fs(), wide, count);
      times.baseline += Timed([&] { deleteDir(wide, true); });
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  times.Report(state, static_cast<double>(count), "entries_per_s");
  state.SetItemsProcessed(state.iterations() * count);
}

/// DeepDelete on the in-memory kelsum, whose daemon is made at the first
/// row that asks for it and kept for the process.
void BM_DeepDeleteInMemory(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int64_t count = state.range(0);
  RowTimes times;
  try {
    const py::object& fs = runtime.MemoryFs();
    const py::object deleteDir = fs.attr("delete_dir");
    for (auto _ : state) {
      const std::string deep = runtime.Fresh("/deep");
      g["moved_deep_tree"](fs, deep, count);
      const double product = Timed([&] { deleteDir(deep, true); });
      const std::string wide = runtime.Fresh("/wide");
      g["wide_tree"](fs, wide, count);
      times.baseline += Timed([&] { deleteDir(wide, true); });
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  times.Report(state, static_cast<double>(count), "entries_per_s");
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ChainedMakes(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  const int64_t count = state.range(0);
  RowTimes times;
  try {
    for (auto _ : state) {
      const std::string chained = runtime.Fresh("/rows/chained");
      const double product = Timed([&] { g["deep_tree"](runtime.Fs(), chained, count); });
      const std::string beside = runtime.Fresh("/rows/beside");
      times.baseline += Timed([&] { g["wide_tree"](runtime.Fs(), beside, count); });
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  times.Report(state, static_cast<double>(count), "makes_per_s");
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_LockedUnlock(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  RowTimes times;
  const py::object fs = runtime.Fs();
  const auto size = static_cast<uint64_t>(py::len(runtime.SmallData()));
  try {
    for (auto _ : state) {
      const std::string directory = runtime.Fresh("/rows/unlock");
      fs.attr("create_dir")(directory);
      const py::object ranged = g["written_range"](fs, directory + "/ranged", runtime.SmallData());
      const double product = Timed([&] { fs.attr("unlock_byte_range")(ranged, 0, size); });
      fs.attr("close")(ranged);
      const py::object locked = g["written_open"](fs, directory + "/locked", runtime.SmallData(), "exclusive");
      times.baseline += Timed([&] { fs.attr("close")(locked); });
      times.product += product;
      state.SetIterationTime(product);
    }
  } catch (const py::error_already_set& error) {
    state.SkipWithError(error.what());
  }
  times.Report(state, 1, "unlocks_per_s");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Write)->Name("Write")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ColdRead)->Name("ColdRead")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Read)->Name("Read")->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Read)->Name("Threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Create)->Name("Create")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CreateDirs)->Name("CreateDirs")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
void BM_UnlinkWaiting(benchmark::State& state) {
  Runtime& runtime = GetRuntime();
  py::dict& g = runtime.Globals();
  RowTimes times;
  for (auto _ : state) {
    const std::string path = runtime.Fresh("/rows/locked");
    const py::object held = g["hold_range"](runtime.Fs(), path);
    const std::string directory = runtime.Dir().Sub(runtime.Fresh("waiter")).string();
    const py::tuple waiting = g["start_waiting"](runtime.Peers(), directory, runtime.Dir().Sub("").string(), path);
    const py::object daemon = waiting[0];
    const double product = Timed([&] { daemon.attr("unlink_kelsum")(); });
    const bool ended = g["withdrawn"](waiting[1], waiting[2]).cast<bool>();
    runtime.Fs().attr("close")(held);
    g["relink"](runtime.Peers(), daemon);
    times.baseline += Timed([&] { daemon.attr("unlink_kelsum")(); });
    daemon.attr("stop")();
    boost::filesystem::remove_all(directory);
    if (!ended) {
      state.SkipWithError("the waiting lock was not withdrawn by the unlink");
      return;
    }
    times.product += product;
    state.SetIterationTime(product);
  }
  times.Report(state, 1, "unlinks_per_s");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SmallFiles)->Name("SmallFiles")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UnlinkWaiting)->Name("UnlinkWaiting")->Unit(benchmark::kMillisecond)->UseManualTime();
// Each iteration makes a file and waits for the second daemon to see it.
BENCHMARK(BM_LockRefusal)->Name("LockRefusal")->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LockedClose)->Name("LockedClose")->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LockedUnlock)->Name("LockedUnlock")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ChainedMakes)
    ->Name("ChainedMakes")
    ->Arg(400)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_DeepDelete)
    ->Name("DeepDelete")
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_DeepDeleteInMemory)
    ->Name("DeepDeleteInMemory")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_support::RunWithMiBOption(argc, argv, "mib", fileMiB);
  runtime.reset();
  return status;
}
