// What the benchmarks share: a scratch directory for their stores, the
// check of raw LMDB calls made by the baselines, and the CPUs the process
// may use.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace bench_support {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the benchmark is done with it.
class ScratchDir {
 public:
  ScratchDir()
      : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("orvik-bench-%%%%-%%%%")) {}
  ~ScratchDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  boost::filesystem::path Sub(const std::string& name) const { return path_ / name; }

 private:
  boost::filesystem::path path_;
};

/// The CPUs this process may run on (its affinity mask), which a container,
/// a cgroup or taskset can make fewer than the machine has: worker counts
/// follow these, not std::thread::hardware_concurrency.
inline uint32_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<uint32_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

/// Throws on a failed LMDB call: a baseline that fails must not be timed.
inline void CheckLmdb(int rc) {
  if (rc != 0) {
    throw std::runtime_error(mdb_strerror(rc));
  }
}

/// The key order of a raw LMDB baseline: the tuple order of the metadata
/// stores, or LMDB's own byte order (that of DefaultKeyComparator).
enum class RawOrder { Tuples, Bytes };

/// LMDB itself, opened the way the project's LMDB store opens its
/// environment (same flags, same initial map and growth) in the key order of
/// the store it stands beside: what the raw baselines write and scan with,
/// the store's own layers left out. Opening the files of an LMDB store of
/// this process is allowed only once that store is closed.
class RawLmdb {
 public:
  /// `fresh` clears the directory first; otherwise the files there are used.
  RawLmdb(const boost::filesystem::path& path, bool fresh, RawOrder order = RawOrder::Tuples) : order_(order) {
    if (fresh) {
      boost::filesystem::remove_all(path);
    }
    boost::filesystem::create_directories(path);
    CheckLmdb(mdb_env_create(&env_));
    CheckLmdb(mdb_env_set_maxreaders(env_, 512));
    CheckLmdb(mdb_env_open(env_, path.c_str(), LMDBStore::kDefaultEnvironmentFlags, 0664));
    CheckLmdb(mdb_env_set_mapsize(env_, LMDBStore::kInitialMapSize));
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env_, nullptr, 0, &txn));
    CheckLmdb(mdb_dbi_open(txn, nullptr, MDB_CREATE, &dbi_));
    if (order_ == RawOrder::Tuples) {
      CheckLmdb(mdb_set_compare(txn, dbi_, &CompareTuples));
    }
    CheckLmdb(mdb_txn_commit(txn));
  }
  ~RawLmdb() { mdb_env_close(env_); }
  RawLmdb(const RawLmdb&) = delete;
  RawLmdb& operator=(const RawLmdb&) = delete;

  MDB_env* Env() const { return env_; }
  MDB_dbi Dbi() const { return dbi_; }

  using Pairs = std::vector<std::pair<MemRange, MemRange>>;

  /// Every pair in one write transaction; a full map is grown as the store
  /// grows it and the transaction done again.
  void PutAll(const Pairs& pairs) {
    for (;;) {
      MDB_txn* txn = nullptr;
      CheckLmdb(mdb_txn_begin(env_, nullptr, 0, &txn));
      int rc = 0;
      for (const auto& [key, value] : pairs) {
        MDB_val k{key.Size(), const_cast<char*>(key.Data())};
        MDB_val v{value.Size(), const_cast<char*>(value.Data())};
        rc = mdb_put(txn, dbi_, &k, &v, 0);
        if (rc != 0) {
          break;
        }
      }
      if (rc == 0) {
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
      if (rc == MDB_MAP_FULL) {
        MDB_envinfo info;
        CheckLmdb(mdb_env_info(env_, &info));
        CheckLmdb(mdb_env_set_mapsize(env_, LMDBStore::DefaultMapGrowth(info.me_mapsize)));
        continue;
      }
      CheckLmdb(rc);
      return;
    }
  }

  /// Sorts pairs into `order`, the order in which the store's write batch
  /// puts its entries: done before a batch is timed, it leaves the raw side
  /// only LMDB's own work.
  static void SortByKey(Pairs& pairs, RawOrder order = RawOrder::Tuples) {
    std::sort(pairs.begin(), pairs.end(),
              [order](const auto& a, const auto& b) { return Compare(order, a.first, b.first) < 0; });
  }

  /// Calls visit(key, value) for every entry from `begin` (empty: the first)
  /// up to `end` (inclusive; empty: the last), in one read transaction, with
  /// the tuple comparison against `end` a range scan needs.
  template <typename Visit>
  void Scan(MemRange begin, MemRange end, Visit&& visit) {
    ScanWhile(begin, end, [&](MemRange key, MemRange value) {
      visit(key, value);
      return true;
    });
  }

  /// As Scan, ending early once visit(key, value) answers false.
  template <typename Visit>
  void ScanWhile(MemRange begin, MemRange end, Visit&& visit) {
    MDB_txn* txn = nullptr;
    CheckLmdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn));
    MDB_cursor* cursor = nullptr;
    CheckLmdb(mdb_cursor_open(txn, dbi_, &cursor));
    MDB_val key{begin.Size(), const_cast<char*>(begin.Data())};
    MDB_val value{0, nullptr};
    const MDB_cursor_op first = begin.Size() == 0 ? MDB_FIRST : MDB_SET_RANGE;
    for (int rc = mdb_cursor_get(cursor, &key, &value, first); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      const MemRange found(key.mv_data, key.mv_size);
      if (end.Size() != 0 && Compare(order_, found, end) > 0) {
        break;
      }
      if (!visit(found, MemRange(value.mv_data, value.mv_size))) {
        break;
      }
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  }

 private:
  static const TupleComparator& Order() {
    static const TupleComparator comparator;
    return comparator;
  }
  static int CompareTuples(const MDB_val* a, const MDB_val* b) {
    return Order().Compare(MemRange(a->mv_data, a->mv_size), MemRange(b->mv_data, b->mv_size));
  }
  static int Compare(RawOrder order, MemRange a, MemRange b) {
    return order == RawOrder::Tuples ? Order().Compare(a, b) : DefaultKeyComparator::CompareBytes(a, b);
  }

  RawOrder order_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

/// Reads exactly `size` bytes; false when the connection ends first.
inline bool ReadFull(int socket, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(socket, data, size);
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

/// The floor under every request/answer exchange over TCP on 127.0.0.1: one
/// blocking thread each side of a plain loopback connection (no Nagle),
/// `requestSize` bytes there and `answerSize` back per iteration.
inline void RunLoopbackPingPong(benchmark::State& state, size_t requestSize, size_t answerSize) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::thread echo([listener, requestSize, answerSize] {
    const int peer = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> request(requestSize);
    const std::vector<char> answer(answerSize, 'a');
    while (peer >= 0 && ReadFull(peer, request.data(), request.size()) &&
           ::write(peer, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) {
    }
    if (peer >= 0) {
      ::close(peer);
    }
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no loopback connection");
  } else {
    const std::vector<char> request(requestSize, 'r');
    std::vector<char> answer(answerSize);
    for (auto _ : state) {
      if (::write(client, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
          !ReadFull(client, answer.data(), answer.size())) {
        state.SkipWithError("loopback exchange failed");
        break;
      }
    }
  }
  ::close(client);
  echo.join();
  ::close(listener);
  state.counters["request_bytes"] = static_cast<double>(requestSize);
  state.counters["answer_bytes"] = static_cast<double>(answerSize);
  state.SetItemsProcessed(state.iterations());
}

/// The main of a benchmark with one option of its own, "--<name>=N", a
/// number above 0 stored in `value` (`what` names it in the refusal of
/// another); every other argument is Google Benchmark's. `registerRows`
/// runs once the number is known, for rows named by it.
inline int RunWithNumberOption(int argc, char** argv, const std::string& name, uint64_t& value,
                               const char* what = "a number", const std::function<void()>& registerRows = {}) {
  const std::string prefix = "--" + name + "=";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0) {
      value = std::strtoull(argument.c_str() + prefix.size(), nullptr, 10);
      if (value == 0) {
        std::fprintf(stderr, "%s takes %s above 0\n", prefix.substr(0, prefix.size() - 1).c_str(), what);
        return 2;
      }
      continue;
    }
    rest.push_back(argv[i]);
  }
  if (registerRows) {
    registerRows();
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

/// RunWithNumberOption of a number of MiB.
inline int RunWithMiBOption(int argc, char** argv, const std::string& name, uint64_t& mib) {
  return RunWithNumberOption(argc, argv, name, mib, "a number of MiB");
}

}  // namespace bench_support
