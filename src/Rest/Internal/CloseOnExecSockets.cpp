#include "Rest/Internal/CloseOnExecSockets.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "Rest/CloseOnExecStreamSocket.h"

namespace RestInternal {

namespace {

// The library's wait for `mode` on `fd`, with poll(2) instead of an epoll
// instance of its own; interrupted waits go on for the time left. 1 when
// ready, 0 at the time-out, -errno on a failure.
int PollFor(int fd, const Poco::Timespan& timeout, int mode) {
  if (fd < 0) {
    throw Poco::Net::InvalidSocketException();
  }
  pollfd waiting{fd, 0, 0};
  if ((mode & Poco::Net::Socket::SELECT_READ) != 0) {
    waiting.events |= POLLIN;
  }
  if ((mode & Poco::Net::Socket::SELECT_WRITE) != 0) {
    waiting.events |= POLLOUT;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready >= 0) {
      return ready > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

// A socket of the library's kind `Base` made close-on-exec, waiting with
// poll(2).
template <class Base>
class CloseOnExec : public Base {
 public:
  using Base::Base;

  bool poll(const Poco::Timespan& timeout, int mode) override {
    const int ready = PollFor(this->sockfd(), timeout, mode);
    if (ready < 0) {
      this->error(-ready);
    }
    return ready > 0;
  }

 protected:
  void init(int family) override {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      this->error(errno);
    }
    this->reset(fd);
  }
};

using CloseOnExecStreamSocketImpl = CloseOnExec<Poco::Net::StreamSocketImpl>;

class CloseOnExecServerSocketImpl : public CloseOnExec<Poco::Net::ServerSocketImpl> {
 public:
  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& client) override {
    if (sockfd() < 0) {
      throw Poco::Net::InvalidSocketException();
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int fd = -1;
    do {
      fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error(errno);
    }
    client = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
    return new CloseOnExecStreamSocketImpl(fd);
  }
};

}  // namespace

CloseOnExecServerSocket::CloseOnExecServerSocket() : ServerSocket(new CloseOnExecServerSocketImpl, true) {}

Poco::Net::StreamSocket AcceptConnection(const Poco::Net::ServerSocket& listener, int* error) {
  int fd = -1;
  do {
    fd = ::accept4(listener.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return Poco::Net::StreamSocket();
  }
  *error = 0;
  return Poco::Net::StreamSocket(new CloseOnExecStreamSocketImpl(fd));
}

}  // namespace RestInternal

Poco::Net::StreamSocket NewCloseOnExecStreamSocket() {
  return Poco::Net::StreamSocket(new RestInternal::CloseOnExecStreamSocketImpl);
}
