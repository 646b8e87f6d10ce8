#include "Rest/Internal/RequestGate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnection.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/OwnThreads.h"
#include "Rest/Internal/CloseOnExecSockets.h"

namespace RestInternal {

namespace {

// How long the listener rests when no descriptor is left for a connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kEventsPerWait = 64;
constexpr char kHeadEnd[] = "\r\n\r\n";

[[noreturn]] void ThrowSystemError(const std::string& what) {
  ORVIK_THROW(SystemException(what + ": " + std::strerror(errno)));
}

}  // namespace

RequestGate::RequestGate(Poco::Net::ServerSocket socket, GateHandlerFactory::Ptr factory,
                         Poco::Net::HTTPServerParams::Ptr params, Limits limits)
    : limits_(limits), listener_(std::move(socket)), factory_(std::move(factory)), params_(std::move(params)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    ThrowSystemError("Could not create the REST service's poller");
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(epoll_);
    errno = error;
    ThrowSystemError("Could not create the REST service's wake-up event");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  listener_.setBlocking(false);
  event.data.fd = listener_.impl()->sockfd();
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, event.data.fd, &event);

  try {
    for (std::size_t i = 0; i < limits_.workers; ++i) {
      workers_.push_back(StartOwnThread([this] { Work(); }));
    }
    poller_ = StartOwnThread([this] { Poll(); });
  } catch (...) {
    Stop();
    throw;
  }
}

RequestGate::~RequestGate() { Stop(); }

void RequestGate::Stop() {
  {
    ThreadMutexLock lock(mutex_);
    if (stopping_ && epoll_ < 0) {
      return;
    }
    stopping_ = true;
  }
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // The poller still sees the flag at its next wake-up, at the latest at a head's deadline.
  }
  if (poller_.joinable()) {
    poller_.join();
  }
  factory_->AbortConnections();
  ready_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  {
    ThreadMutexLock lock(mutex_);
    queue_.clear();
  }
  heads_.clear();
  waiting_.store(0);
  try {
    listener_.close();
  } catch (const Poco::Exception&) {
    // Closed already.
  }
  ::close(wake_);
  ::close(epoll_);
  wake_ = -1;
  epoll_ = -1;
}

void RequestGate::Poll() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    {
      ThreadMutexLock lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    CloseExpired(now);
    if (listenerPausedUntil_ != std::chrono::steady_clock::time_point{} && now >= listenerPausedUntil_) {
      listenerPausedUntil_ = {};
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = listener_.impl()->sockfd();
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, event.data.fd, &event);
    }
    auto wakeAt = heads_.empty() ? now + limits_.headTime : heads_.front().deadline;
    if (listenerPausedUntil_ != std::chrono::steady_clock::time_point{}) {
      wakeAt = std::min(wakeAt, listenerPausedUntil_);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    const int count = ::epoll_wait(epoll_, events, kEventsPerWait, static_cast<int>(std::max<int64_t>(wait, 0)));
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        continue;
      }
      if (fd == listener_.impl()->sockfd()) {
        Accept();
      } else {
        Examine(fd);
      }
    }
  }
}

void RequestGate::Accept() {
  int error = 0;
  Poco::Net::StreamSocket socket = AcceptConnection(listener_, &error);
  if (error != 0) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO) {
      return;
    }
    // Out of descriptors (or another failure that would repeat at once):
    // the oldest waiting head makes room, or the listener rests a moment.
    if (!heads_.empty()) {
      Drop(heads_.front().socket.impl()->sockfd());
    } else {
      listenerPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
      epoll_event event{};
      event.data.fd = listener_.impl()->sockfd();
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, event.data.fd, &event);
    }
    return;
  }
  if (heads_.size() >= limits_.waitingHeads) {
    Drop(heads_.front().socket.impl()->sockfd());
  }
  epoll_event event{};
  // Edge-triggered: the head is looked at (not read) on each arrival of data,
  // and bytes already seen do not wake the poller again.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = socket.impl()->sockfd();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, event.data.fd, &event) != 0) {
    return;
  }
  heads_.push_back({socket, std::chrono::steady_clock::now() + limits_.headTime});
  waiting_.fetch_add(1);
  Examine(event.data.fd);
}

void RequestGate::Examine(int fd) {
  const auto it =
      std::find_if(heads_.begin(), heads_.end(), [fd](const Pending& p) { return p.socket.impl()->sockfd() == fd; });
  if (it == heads_.end()) {
    return;
  }
  std::string head(limits_.headBytes, '\0');
  const ssize_t seen = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
  if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (seen <= 0) {
    Drop(fd);
    return;
  }
  head.resize(static_cast<std::size_t>(seen));
  if (head.find(kHeadEnd) == std::string::npos) {
    if (head.size() >= limits_.headBytes) {
      Drop(fd);
    }
    return;
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  Poco::Net::StreamSocket socket = it->socket;
  heads_.erase(it);
  waiting_.fetch_sub(1);
  Hand(std::move(socket));
}

void RequestGate::Drop(int fd) {
  const auto it =
      std::find_if(heads_.begin(), heads_.end(), [fd](const Pending& p) { return p.socket.impl()->sockfd() == fd; });
  if (it == heads_.end()) {
    return;
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  heads_.erase(it);  // the last reference: the connection closes
  waiting_.fetch_sub(1);
}

void RequestGate::CloseExpired(std::chrono::steady_clock::time_point now) {
  while (!heads_.empty() && heads_.front().deadline <= now) {
    Drop(heads_.front().socket.impl()->sockfd());
  }
}

void RequestGate::Hand(Poco::Net::StreamSocket socket) {
  {
    ThreadMutexLock lock(mutex_);
    if (queue_.size() >= limits_.queuedRequests) {
      return;  // refused: the connection closes
    }
    queue_.push_back(std::move(socket));
    waiting_.fetch_add(1);
  }
  ready_.notify_one();
}

void RequestGate::Work() {
  for (;;) {
    Poco::Net::StreamSocket socket;
    {
      ThreadMutexLock lock(mutex_);
      ready_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      socket = std::move(queue_.front());
      queue_.pop_front();
      waiting_.fetch_sub(1);
    }
    served_.fetch_add(1);
    try {
      const Poco::Net::HTTPRequestHandlerFactory::Ptr factory = factory_;
      Poco::Net::HTTPServerConnection connection(socket, params_, factory);
      connection.run();
    } catch (...) {
      // The connection's own failure (a reset, a time-out); the next one is served.
    }
    served_.fetch_sub(1);
  }
}

}  // namespace RestInternal
