// A fixed set of threads that all run one io_context. Its threads never leave
// their loop while the pool lives; a handler that lets an exception escape
// ends the process instead of leaving a dead worker behind.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

class ThreadPool {
 public:
  /// Makes the context and its work guard; no thread runs yet.
  ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  /// Stop, then destroys the threads and the context (with the handlers still
  /// queued, unrun).
  ~ThreadPool();

  /// Starts `count` threads running the context. When a thread cannot be
  /// started the failure is logged, the pool is stopped and the exception
  /// passes on. Called by the owner, not from a pool thread.
  void Init(uint32_t count);
  /// Stops the context and joins every thread, unless already stopped. Called
  /// by the owner, never from a pool thread.
  void Stop();

  /// The context the threads run; post handlers and make timers on it.
  boost::asio::io_context& GetContext();
  size_t GetThreadCount() const { return threads_.size(); }

 private:
  struct Context;

  std::unique_ptr<Context> context_;  // the io_context and its work guard
  std::vector<std::unique_ptr<std::thread>> threads_;
};
