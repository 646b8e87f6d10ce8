// Helpers of the proxy tests: log lines of one logger, and endpoints collected
// from observer callbacks on other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/asio/ip/tcp.hpp>

#include "LogCapture.h"

namespace ProxyTest {

// Turns `logger_name` up to debug for the test and clears the capture.
class DebugLog {
 public:
  explicit DebugLog(const std::string& loggerName)
      : logger_(AfterCaptureSetUp(loggerName)), saved_(logger_.getLevel()) {
    logger_.setLevel(Poco::Message::PRIO_DEBUG);
    // Lines of earlier tests may still be on their way to the sinks.
    CapturedLog::Instance().Flush();
    CapturedLog::Instance().Clear();
  }
  ~DebugLog() { logger_.setLevel(saved_); }

  // Texts of the captured lines that contain `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> texts;
    for (const CapturedLog::Line& line : CapturedLog::Instance().FlushMatching(part)) {
      texts.push_back(line.Text());
    }
    return texts;
  }

  // Waits (bounded) until a line written by another thread contains `part`.
  bool WaitFor(const std::string& part) {
    return CapturedLog::Instance().WaitFor(part, std::chrono::seconds(10)).has_value();
  }

 private:
  // A library logger takes its channel from the root logger when created, so
  // the logging system (and the capture) must exist first.
  static Poco::Logger& AfterCaptureSetUp(const std::string& loggerName) {
    CapturedLog::Instance();
    return Poco::Logger::get(loggerName);
  }

  Poco::Logger& logger_;
  int saved_;
};

// Endpoints handed to a callback, in arrival order.
class Collected {
 public:
  void Add(const boost::asio::ip::tcp::endpoint& endpoint) {
    // Notified under the lock: a waiter that returns may destroy this object.
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.push_back(endpoint);
    arrived_.notify_all();
  }

  // Waits (bounded) until `count` endpoints arrived; returns all so far.
  std::vector<boost::asio::ip::tcp::endpoint> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return endpoints_.size() >= count; });
    return endpoints_;
  }

  std::vector<boost::asio::ip::tcp::endpoint> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endpoints_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
};

inline boost::asio::ip::tcp::endpoint Endpoint(const char* address, unsigned short port) {
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port);
}

}  // namespace ProxyTest
