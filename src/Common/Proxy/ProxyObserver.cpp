#include "Common/Proxy/ProxyObserver.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/OwnThreads.h"

struct ProxyObserver::WakeUp {
  ThreadMutex mutex;
  bool signalled GUARDED_BY(mutex) = false;
  std::condition_variable condition;
};

ProxyObserver::ProxyObserver(const std::string& name)
    : Logger("ProxyObserver"), name_(name), wakeUp_(std::make_unique<WakeUp>()) {}

ProxyObserver::~ProxyObserver() {
  // Owners stop the observer first; a thread still running here would use
  // the members being destroyed, so it is stopped rather than left behind.
  if (thread_.joinable()) {
    running_ = false;
    Signal();
    thread_.join();
  }
}

void ProxyObserver::NotifyResolved(const boost::asio::ip::tcp::endpoint& endpoint) {
  {
    SpinLockGuard guard(pendingLock_);
    pendingEndpoints_.push_back(endpoint);
  }
  Signal();
}

void ProxyObserver::Signal() {
  ThreadMutexLock lock(wakeUp_->mutex);
  if (!wakeUp_->signalled) {
    wakeUp_->signalled = true;
    wakeUp_->condition.notify_one();
  }
}

void ProxyObserver::Start(std::function<void(const boost::asio::ip::tcp::endpoint&)> onResolved) {
  if (running_) {
    ORVIK_LOG_DEBUG(*this, name_ << " | Start called for a running ProxyObserver");
    return;
  }
  ORVIK_LOG_DEBUG(*this, name_ << " | Starting...");
  running_ = true;
  thread_ = StartOwnThread([this, onResolved = std::move(onResolved)]() mutable { Run(std::move(onResolved)); });
}

void ProxyObserver::Stop() {
  if (!running_) {
    ORVIK_LOG_DEBUG(*this, name_ << " | Stop called for a not-running ProxyObserver");
    return;
  }
  ORVIK_LOG_DEBUG(*this, name_ << " | Stopping...");
  running_ = false;
  Signal();
  thread_.join();
  ORVIK_LOG_DEBUG(*this, name_ << " | Stopped");
}

void ProxyObserver::Run(std::function<void(const boost::asio::ip::tcp::endpoint&)> onResolved) {
  // `running_` is tested only between batches: the wake-up of Stop still
  // delivers what was queued by then.
  do {
    {
      ThreadMutexLock lock(wakeUp_->mutex);
      while (!wakeUp_->signalled) {
        wakeUp_->condition.wait(lock.Native());
      }
      wakeUp_->signalled = false;
    }
    std::vector<boost::asio::ip::tcp::endpoint> batch;
    {
      SpinLockGuard guard(pendingLock_);
      batch.swap(pendingEndpoints_);
    }
    for (const boost::asio::ip::tcp::endpoint& endpoint : batch) {
      // One failing callback must not end the thread: later resolutions
      // would then never be heard of.
      try {
        onResolved(endpoint);
      } catch (...) {
        ORVIK_LOG_ERROR(*this, name_ << " | onResolved raised: "
                                     << CurrentExceptionToString("", ExceptionDetails::Level::Original));
      }
    }
  } while (running_);
}
