// What the asynchronous file accessor needs from the actor it runs on: a
// place to run one blocking wait (the actor system's worker pool), an event
// on which the owning actor can suspend, and a result type that completes on
// the owning actor. The actor runtime implements AsyncIoHost for its actors;
// anything else that runs a single-threaded loop with workers can too.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Common/ThreadAnnotations.h"

// The result of one asynchronous read or write: the number of bytes
// transferred, or the failure. Completed exactly once, on the owning actor;
// callbacks run on the completing thread. Shared between the request and
// its awaiters; safe to query from any thread.
class IoFuture {
 public:
  using Callback = std::function<void(const IoFuture&)>;

  bool IsReady() const;
  // The byte count; rethrows the failure. Requires IsReady().
  uint64_t Get() const;
  // The failure, or null for a value or while not ready.
  std::exception_ptr GetException() const;
  // Runs `callback` once the future is ready: at once (on this thread) when
  // it already is.
  void OnReady(Callback callback);

  // Promise side; the first completion wins, later ones are ignored.
  void SetValue(uint64_t bytes);
  void SetException(std::exception_ptr exception);

 private:
  void Complete(uint64_t bytes, std::exception_ptr exception);

  // Never held while a callback runs.
  mutable ThreadMutex mutex_;
  bool ready_ GUARDED_BY(mutex_) = false;
  uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::exception_ptr exception_ GUARDED_BY(mutex_);
  std::vector<Callback> callbacks_ GUARDED_BY(mutex_);
};

using IoFuturePtr = std::shared_ptr<IoFuture>;

class AsyncIoHost {
 public:
  // An event owned by the owning actor, unset when made.
  class Event {
   public:
    virtual ~Event() = default;
    // Marks the event set and resumes whoever awaits it.
    virtual void Set() = 0;
    // Clears the set state.
    virtual void Reset() = 0;
    // Returns when the event is set; until then the owning actor is
    // suspended and keeps running its other work (the completions that
    // will set the event). Called on the owning actor only.
    virtual void Await() = 0;
  };

  virtual ~AsyncIoHost() = default;

  virtual std::unique_ptr<Event> MakeEvent() = 0;

  // Runs `blocking` on a worker thread (never the owner's), then
  // `completion` on the owning actor after `blocking` returned. Called on
  // the owning actor.
  virtual void RunOnWorker(std::function<void()> blocking, std::function<void()> completion) = 0;
};
