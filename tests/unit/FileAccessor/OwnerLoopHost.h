// An AsyncIoHost for tests and benchmarks: one owner thread that runs
// posted tasks one at a time (standing in for an actor) and a few worker
// threads for the blocking waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "FileAccessor/AsyncIoHost.h"

class OwnerLoopHost : public AsyncIoHost {
 public:
  explicit OwnerLoopHost(int workers = 2) {
    owner_ = std::thread([this] { RunOwner(); });
    for (int i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { RunWorker(); });
    }
  }

  ~OwnerLoopHost() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    owner_wakeup_.notify_all();
    worker_wakeup_.notify_all();
    owner_.join();
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  // Runs `fn` on the owner thread and returns its result (or rethrows).
  template <typename F>
  auto Call(F fn) -> decltype(fn()) {
    using Result = decltype(fn());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    std::future<Result> result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();
  }

  // Blocks the calling thread (not the owner) until the future is ready.
  void WaitReady(const IoFuturePtr& future) {
    std::promise<void> ready;
    std::future<void> done = ready.get_future();
    Call([&] { future->OnReady([&ready](const IoFuture&) { ready.set_value(); }); });
    done.wait();
  }

  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_.get_id(); }

  // Number of RunOnWorker calls so far.
  int WorkerRuns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return worker_runs_;
  }

  std::unique_ptr<Event> MakeEvent() override { return std::make_unique<LoopEvent>(*this); }

  void RunOnWorker(std::function<void()> blocking, std::function<void()> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++worker_runs_;
      worker_tasks_.emplace_back(std::move(blocking), std::move(completion));
    }
    worker_wakeup_.notify_one();
  }

 private:
  // Awaiting runs the owner's other tasks until the event is set, as a
  // suspended actor keeps receiving its messages.
  class LoopEvent : public Event {
   public:
    explicit LoopEvent(OwnerLoopHost& host) : host_(host) {}
    void Set() override { set_ = true; }
    void Reset() override { set_ = false; }
    void Await() override {
      while (!set_) {
        host_.RunOneOwnerTask();
      }
    }

   private:
    OwnerLoopHost& host_;
    bool set_ = false;
  };

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_tasks_.push_back(std::move(task));
    }
    owner_wakeup_.notify_one();
  }

  // Runs one owner task; false when stopping with nothing left.
  bool RunOneOwnerTask() {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      owner_wakeup_.wait(lock, [this] { return stopping_ || !owner_tasks_.empty(); });
      if (owner_tasks_.empty()) {
        return false;
      }
      task = std::move(owner_tasks_.front());
      owner_tasks_.pop_front();
    }
    task();
    return true;
  }

  void RunOwner() {
    while (RunOneOwnerTask()) {
    }
  }

  void RunWorker() {
    for (;;) {
      std::pair<std::function<void()>, std::function<void()>> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        worker_wakeup_.wait(lock, [this] { return stopping_ || !worker_tasks_.empty(); });
        if (worker_tasks_.empty()) {
          return;
        }
        task = std::move(worker_tasks_.front());
        worker_tasks_.pop_front();
      }
      task.first();
      Post(std::move(task.second));
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable owner_wakeup_;
  std::condition_variable worker_wakeup_;
  std::deque<std::function<void()>> owner_tasks_;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> worker_tasks_;
  bool stopping_ = false;
  int worker_runs_ = 0;
  std::thread owner_;
  std::vector<std::thread> workers_;
};
