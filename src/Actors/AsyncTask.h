// A result produced away from an actor's calls (by the system, a worker, a
// callback) that the actor awaits as an ordinary future.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "Actors/ActorRef.h"
#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"

/// Made inside a call of a resumable actor, which becomes the receiver of
/// the result: completing the task stores the result in the future and tells
/// the promise to that actor, whose host then marks the future delivered
/// (running its continuation and resuming whoever awaits it there).
///
/// SetValue and SetException may be called on any thread, at most once per
/// task between them (InvalidStateException for a second one). A task
/// destroyed without a result drops its promise unsent: its future never
/// completes. When the receiver has stopped, the promise is dropped too.
template <typename T>
class AsyncTask {
 public:
  /// Throws the InternalErrorException of CurrentActor outside a resumable
  /// actor's call.
  AsyncTask()
      : receiver_(CurrentActor()->GetSelf()),
        future_(std::make_shared<Future<T>>()),
        promise_(std::make_unique<PromiseMessage>(0, future_)) {}
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;
  virtual ~AsyncTask() = default;

  /// The same future every time.
  [[nodiscard]] const std::shared_ptr<Future<T>>& GetFuture() const { return future_; }

  void SetValue(T value) {
    std::unique_ptr<PromiseMessage> promise = TakePromise();
    future_->SetResult(std::make_unique<ResultMessage<T>>(std::move(value)));
    Send(std::move(promise));
  }

  void SetException(const std::exception_ptr& exception) {
    std::unique_ptr<PromiseMessage> promise = TakePromise();
    future_->SetException(exception);
    Send(std::move(promise));
  }

 private:
  std::unique_ptr<PromiseMessage> TakePromise() {
    if (promise_ == nullptr) {
      ORVIK_THROW(InvalidStateException("The task has already been completed"));
    }
    return std::move(promise_);
  }

  void Send(std::unique_ptr<PromiseMessage> promise) {
    if (ActorRef receiver = receiver_.lock()) {
      receiver->Tell(std::move(promise), nullptr);
    }
  }

  ActorRefWeak receiver_;
  std::shared_ptr<Future<T>> future_;
  std::unique_ptr<PromiseMessage> promise_;
};
