#include "Common/Proxy/ProxyObserver.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/ThreadAnnotations.h"

struct ProxyObserver::WakeUp {
  ThreadMutex mutex;
  bool signalled GUARDED_BY(mutex) = false;
  std::condition_variable condition;
};

ProxyObserver::ProxyObserver(const std::string& name)
    : Logger("ProxyObserver"), name(name), wakeUp(std::make_unique<WakeUp>()) {}

ProxyObserver::~ProxyObserver() {
  // Owners stop the observer first; a thread still running here would use
  // the members being destroyed, so it is stopped rather than left behind.
  if (thread.joinable()) {
    running = false;
    Signal();
    thread.join();
  }
}

void ProxyObserver::NotifyResolved(const boost::asio::ip::tcp::endpoint& endpoint) {
  {
    std::lock_guard<SpinLock> guard(pendingLock);
    pendingEndpoints.push_back(endpoint);
  }
  Signal();
}

void ProxyObserver::Signal() {
  ThreadMutexLock lock(wakeUp->mutex);
  if (!wakeUp->signalled) {
    wakeUp->signalled = true;
    wakeUp->condition.notify_one();
  }
}

void ProxyObserver::Start(std::function<void(const boost::asio::ip::tcp::endpoint&)> onResolved) {
  if (running) {
    ORVIK_LOG_DEBUG(*this, name << " | Start called for a running ProxyObserver");
    return;
  }
  ORVIK_LOG_DEBUG(*this, name << " | Starting...");
  running = true;
  thread = std::thread(&ProxyObserver::Run, this, std::move(onResolved));
}

void ProxyObserver::Stop() {
  if (!running) {
    ORVIK_LOG_DEBUG(*this, name << " | Stop called for a not-running ProxyObserver");
    return;
  }
  ORVIK_LOG_DEBUG(*this, name << " | Stopping...");
  running = false;
  Signal();
  thread.join();
  ORVIK_LOG_DEBUG(*this, name << " | Stopped");
}

void ProxyObserver::Run(std::function<void(const boost::asio::ip::tcp::endpoint&)> onResolved) {
  // `running` is tested only between batches: the wake-up of Stop still
  // delivers what was queued by then.
  do {
    {
      ThreadMutexLock lock(wakeUp->mutex);
      while (!wakeUp->signalled) {
        wakeUp->condition.wait(lock.Native());
      }
      wakeUp->signalled = false;
    }
    std::vector<boost::asio::ip::tcp::endpoint> batch;
    {
      std::lock_guard<SpinLock> guard(pendingLock);
      batch.swap(pendingEndpoints);
    }
    for (const boost::asio::ip::tcp::endpoint& endpoint : batch) {
      // One failing callback must not end the thread: later resolutions
      // would then never be heard of.
      try {
        onResolved(endpoint);
      } catch (...) {
        ORVIK_LOG_ERROR(*this, name << " | onResolved raised: "
                                    << CurrentExceptionToString("", ExceptionDetails::Level::Original));
      }
    }
  } while (running);
}
