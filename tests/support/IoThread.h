// An I/O context run by one thread of its own, as the transports run theirs.
#pragma once

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ThreadCalls.h"

/// Runs the context from construction to destruction; the destructor stops
/// it, so handlers still queued then are dropped.
class IoThread {
 public:
  IoThread() : guard_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& Context() { return context_; }

  /// Runs `work` on the I/O thread and waits for it.
  void Run(const std::function<void()>& work) {
    std::promise<void> done;
    boost::asio::post(context_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  /// Whether the I/O thread waits for I/O with no handler left to run.
  bool Idle() {
    if (tid_ == 0) {
      Run([this] { tid_ = thread_calls::ThisThreadId(); });
    }
    return thread_calls::WaitsInEpoll(thread_calls::CurrentCall(tid_));
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  pid_t tid_ = 0;  // the I/O thread's, once asked for
};
