// Queries from threads outside the actor system. The calling thread keeps a
// std::future and blocks on it; the callee completes the query as any other,
// and the answer, the failure or the broken promise of a query destroyed
// unanswered reaches the waiting thread through the standard promise.
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"

class ExternalQueryBase : public QueryBase {
 public:
  explicit ExternalQueryBase(std::unique_ptr<Message> message) : message_(std::move(message)) {}

  /// The call's priority; 0 without a call.
  MessagePriority GetPriority() const override { return message_ ? message_->GetPriority() : MessagePriority{0}; }
  Message* GetMessage() override { return message_.get(); }
  std::unique_ptr<Message> ReleaseMessage() override { return std::move(message_); }
  /// Always false: an external query has no sender.
  bool IsSentBy(const ActorRefWeak&) override { return false; }
  /// Nothing: there is no shared future to carry a tag, so no cancel reaches
  /// an external call.
  void SetFutureTag(uint64_t) override {}

 private:
  std::unique_ptr<Message> message_;
};

template <typename T>
class ExternalQuery final : public ExternalQueryBase {
 public:
  explicit ExternalQuery(std::unique_ptr<Message> message) : ExternalQueryBase(std::move(message)) {}

  /// The future of the answer; may be taken once (std::future_error after).
  std::future<T> GetFuture() { return promise_.get_future(); }

  /// Moves the value of the call's ResultMessage<T> into the promise. A
  /// second answer raises std::future_error; a result of another type
  /// InvalidArgumentException.
  void Complete(std::unique_ptr<Message> result) override {
    if constexpr (std::is_void_v<T>) {
      promise_.set_value();
    } else {
      auto* typed = dynamic_cast<ResultMessage<T>*>(result.get());
      if (typed == nullptr) {
        ORVIK_THROW(InvalidArgumentException("The result does not match the external query."));
      }
      if constexpr (std::is_reference_v<T>) {
        promise_.set_value(typed->value);
      } else {
        promise_.set_value(std::move(typed->value));
      }
    }
  }
  void Fail(const std::exception_ptr& exception) override { promise_.set_exception(exception); }

 private:
  std::promise<T> promise_;
};
