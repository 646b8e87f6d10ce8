// Queries from threads outside the actor system. The callee completes the
// query as any other; the answer, the failure, or the broken promise of a
// query destroyed unanswered goes to the query's answer: by default a
// standard promise, whose future the calling thread keeps (MakeExternalCall),
// or the answer slot of a caller that blocks for it (CallExternal), which
// has the same operations.
#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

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

/// `Answer` takes the value (set_value), or the failure (set_exception), once,
/// and breaks its promise when destroyed without either, as std::promise<T>.
template <typename T, typename Answer = std::promise<T>>
class ExternalQuery final : public ExternalQueryBase {
 public:
  explicit ExternalQuery(std::unique_ptr<Message> message, Answer answer = Answer())
      : ExternalQueryBase(std::move(message)), answer_(std::move(answer)) {}

  /// The future of the answer; may be taken once (std::future_error after).
  std::future<T> GetFuture() requires std::is_same_v<Answer, std::promise<T>> { return answer_.get_future(); }

  /// Moves the value of the call's ResultMessage<T> into the answer. A
  /// second answer raises std::future_error; a result of another type
  /// InvalidArgumentException.
  void Complete(std::unique_ptr<Message> result) override {
    if constexpr (std::is_void_v<T>) {
      answer_.set_value();
    } else {
      ResultMessage<T>* typed = AsResult<T>(result.get());
      if (typed == nullptr) {
        ORVIK_THROW(InvalidArgumentException("The result does not match the external query."));
      }
      if constexpr (std::is_reference_v<T>) {
        answer_.set_value(typed->value);
      } else {
        answer_.set_value(std::move(typed->value));
      }
    }
  }
  void Fail(const std::exception_ptr& exception) override { answer_.set_exception(exception); }

 private:
  Answer answer_;
};
