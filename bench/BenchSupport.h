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
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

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

}  // namespace bench_support
