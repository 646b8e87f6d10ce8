#include "Actors/ThreadPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/OwnThreads.h"

struct ThreadPool::Context {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
};

ThreadPool::ThreadPool() : context_(std::make_unique<Context>()) {}

ThreadPool::~ThreadPool() {
  Stop();
  threads_.clear();
}

void ThreadPool::Init(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    try {
      threads_.push_back(std::make_unique<std::thread>(StartOwnThread([this] {
        // A handler that lets an exception escape ends the process here,
        // after the failure has been logged.
        ExecuteGuardedAndRethrow([this] { context_->context.run(); }, true);
      })));
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(LoggingSystem::Instance(), "ThreadPool initialization failed with: " << e.what());
      Stop();
      throw;
    } catch (...) {
      ORVIK_LOG_ERROR(LoggingSystem::Instance(), "ThreadPool initialization failed");
      Stop();
      throw;
    }
  }
}

void ThreadPool::Stop() {
  if (!context_->context.stopped()) {
    context_->context.stop();
  }
  // Joined even when somebody else stopped the context, so that no thread is
  // still joinable when the pool goes away.
  for (const auto& thread : threads_) {
    if (thread->joinable()) {
      thread->join();
    }
  }
}

boost::asio::io_context& ThreadPool::GetContext() { return context_->context; }
