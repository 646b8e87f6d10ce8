// A TCP relay on 127.0.0.1 between a client and a server, for tests of how a
// client copes with a misbehaving peer: it passes bytes through, or stalls
// them (connections stay open, nothing moves), trickles them (a few bytes per
// tick), resets every connection, or refuses new ones as a stopped server
// would. Real sockets, one thread of its own; every mode may be changed from
// any thread at any moment.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpRelay {
 public:
  enum class Mode { Pass, Stall, Trickle, Refuse };

  /// Listens on an ephemeral port and relays to 127.0.0.1:`upstreamPort`.
  explicit TcpRelay(uint16_t upstreamPort) : upstreamPort_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~TcpRelay() {
    stopping_ = true;
    Wake();
    if (thread_.joinable()) {
      thread_.join();
    }
    for (Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Trickle forwards at most `bytes` per `tickMs` in each direction.
  void SetMode(Mode mode, size_t bytes = 1, int tickMs = 5) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode_ = mode;
      trickleBytes_ = bytes;
      tickMs_ = tickMs;
    }
    Wake();
  }

  /// Resets (RST) every open connection; returns once they are gone.
  void ResetAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = ++resetsRequested_;
    Wake();
    changed_.wait(lock, [&] { return resetsDone_ >= wanted; });
  }

  /// Bytes the clients sent so far.
  uint64_t ClientBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientBytes_;
  }
  /// Connections accepted so far (refused ones included).
  int Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  /// Waits until `condition` holds over (accepted connections, bytes from
  /// clients); it is checked whenever either grows.
  void WaitFor(const std::function<bool(int accepted, uint64_t clientBytes)>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return condition(accepted_, clientBytes_); });
  }
  /// Everything the clients sent, while recording is on.
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = on;
  }
  std::string Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  struct Pair {
    int client;
    int server;
  };

  void Wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }

  static void Abort(int fd) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
  }

  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstreamPort_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Moves what one side has (at most `limit` bytes) to the other; false when
  // the connection is over.
  bool Move(int from, int to, size_t limit, bool fromClient) {
    char buffer[65536];
    const ssize_t got = ::recv(from, buffer, std::min(limit, sizeof(buffer)), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
    if (got < 0) {
      return true;
    }
    size_t sent = 0;
    while (sent < static_cast<size_t>(got)) {
      const ssize_t n = ::send(to, buffer + sent, static_cast<size_t>(got) - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    if (fromClient) {
      std::lock_guard<std::mutex> lock(mutex_);
      clientBytes_ += static_cast<uint64_t>(got);
      if (record_) {
        recorded_.append(buffer, static_cast<size_t>(got));
      }
      changed_.notify_all();
    }
    return true;
  }

  void Run() {
    while (!stopping_) {
      Mode mode;
      size_t trickle;
      int tick;
      bool reset;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        trickle = trickleBytes_;
        tick = tickMs_;
        reset = resetsDone_ < resetsRequested_;
      }
      if (reset || mode == Mode::Refuse) {
        for (Pair& pair : pairs_) {
          Abort(pair.client);
          Abort(pair.server);
        }
        pairs_.clear();
        if (reset) {
          std::lock_guard<std::mutex> lock(mutex_);
          resetsDone_ = resetsRequested_;
          changed_.notify_all();
        }
      }
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      const bool moving = mode == Mode::Pass || mode == Mode::Trickle;
      // A trickle moves its bytes on the tick, whatever is waiting.
      const short interest = mode == Mode::Pass ? POLLIN : 0;
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, interest, 0});
        fds.push_back({pair.server, interest, 0});
      }
      // A trickle moves on its own tick; every other mode waits for events.
      ::poll(fds.data(), fds.size(), mode == Mode::Trickle ? tick : -1);
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
            changed_.notify_all();
          }
          const int server = mode == Mode::Refuse ? -1 : Connect();
          if (server < 0) {
            Abort(client);
          } else {
            pairs_.push_back({client, server});
          }
        }
      }
      if (!moving) {
        continue;
      }
      const size_t limit = mode == Mode::Trickle ? trickle : SIZE_MAX;
      size_t index = 2;
      for (auto pair = pairs_.begin(); pair != pairs_.end(); index += 2) {
        const bool clientReady = index < fds.size() && fds[index].revents != 0;
        const bool serverReady = index + 1 < fds.size() && fds[index + 1].revents != 0;
        bool open = true;
        if (clientReady || mode == Mode::Trickle) {
          open = Move(pair->client, pair->server, limit, true);
        }
        if (open && (serverReady || mode == Mode::Trickle)) {
          open = Move(pair->server, pair->client, limit, false);
        }
        if (!open) {
          ::close(pair->client);
          ::close(pair->server);
          pair = pairs_.erase(pair);
        } else {
          ++pair;
        }
      }
    }
  }

  const uint16_t upstreamPort_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // The relay's thread only.
  std::list<Pair> pairs_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::Pass;
  size_t trickleBytes_ = 1;
  int tickMs_ = 5;
  uint64_t resetsRequested_ = 0;
  uint64_t resetsDone_ = 0;
  int accepted_ = 0;
  uint64_t clientBytes_ = 0;
  bool record_ = false;
  std::string recorded_;
};
