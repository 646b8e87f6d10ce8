// Queries, futures and promises: how an actor calls another and awaits the
// answer.
//
// A query owns the call and a promise and names its sender. The caller keeps
// the future, the state shared with the promise. The callee completes the
// query: the answer (or the exception) is stored in the future, and the
// promise travels back to the sender as a message of its own. Its delivery at
// the sender's resumable host marks the future delivered, runs the future's
// continuation and resumes the call that awaits it. Nothing here is locked:
// the completing side stores the answer before it sends the promise, and the
// sender's mailbox orders those writes before the sender reads the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "Actors/ActorRef.h"
#include "Actors/Message.h"
#include "Actors/MethodCallMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

/// The shared state of one answer; in spite of its name not a Message. Made
/// by std::make_shared only. The completing side writes the answer and
/// `ready` (any thread); `delivered`, `consumed`, the awaiting call, the
/// continuation and reading the answer belong to the turn of the sender's
/// host.
class FutureMessage : public std::enable_shared_from_this<FutureMessage> {
 public:
  using CompleteCallback = std::function<void(FutureMessage*)>;

  FutureMessage() = default;
  /// `target`: the actor that serves the call; a cancel is sent there.
  explicit FutureMessage(ActorRefWeak target) : target_(std::move(target)) {}
  FutureMessage(const FutureMessage&) = delete;
  FutureMessage& operator=(const FutureMessage&) = delete;
  /// A failure that nobody took (TakeResult, SetConsumed) is logged at
  /// warning level with its text.
  virtual ~FutureMessage();

  /// Stores the answer (destroying an earlier one) and sets `ready`. Runs no
  /// continuation and leaves `delivered` alone.
  virtual void SetResult(std::unique_ptr<Message> result);
  /// Stores the failure (releasing an earlier one) and sets `ready`.
  virtual void SetException(const std::exception_ptr& exception);

  /// Registers the continuation (replacing an earlier one). It runs at once
  /// when the future is already ready and delivered, otherwise when the
  /// promise is delivered, on the sender's host.
  void Then(CompleteCallback callback);
  /// Asks the callee to cancel the running call: tells the target a
  /// CancelMessage. Nothing when the target is gone; std::bad_weak_ptr when no
  /// shared owner of this future is left.
  void Cancel();
  /// Sets `consumed`; rethrows the stored exception, else moves the answer
  /// out. Does not look at `ready` or `delivered`: callers check them first.
  std::unique_ptr<Message> TakeResult();

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  bool IsDelivered() const { return delivered_; }
  /// Only DeliverPromise of the sender's resumable host sets it.
  void SetDelivered() { delivered_ = true; }
  bool IsConsumed() const { return consumed_; }
  void SetConsumed() { consumed_ = true; }

  const ActorRefWeak& GetTarget() const { return target_; }
  const CompleteCallback& GetCompleteCallback() const { return completeCallback_; }
  bool HasException() const { return static_cast<bool>(exception_); }
  const std::exception_ptr& GetException() const { return exception_; }
  /// The answer, still owned by the future; null when none is stored.
  Message* GetResult() const { return result_.get(); }

  /// Priority of the call this future answers; 0 until a query sets it.
  MessagePriority GetPriority() const { return priority_; }
  void SetPriority(MessagePriority value) { priority_ = value; }

  /// The parked call that waits for this future; written only by the
  /// resumable host.
  SuspendedCall* GetAwaitingCall() const { return awaitingCall_; }
  void SetAwaitingCall(SuspendedCall* call) { awaitingCall_ = call; }

  /// While the callee runs the call: the address of the call's record; 0
  /// otherwise. Written and read on the callee's turn.
  uint64_t GetTag() const { return tag_; }
  void SetTag(uint64_t value) { tag_ = value; }

 private:
  ActorRefWeak target_;
  CompleteCallback completeCallback_;
  // Atomic so that an owner may look at it before the promise arrives.
  std::atomic<bool> ready_{false};
  bool delivered_ = false;
  bool consumed_ = false;
  SuspendedCall* awaitingCall_ = nullptr;
  std::unique_ptr<Message> result_;
  std::exception_ptr exception_;
  MessagePriority priority_ = 0;
  uint64_t tag_ = 0;
};

namespace promise_detail {

/// Parks the caller's running call until `future` is delivered (by the
/// caller's resumable host). Throws ActorStoppedException when the caller's
/// host has stopped meanwhile, InvalidStateException when the caller has no
/// resumable host.
void AwaitDelivery(ResumableActor& caller, FutureMessage& future);

}  // namespace promise_detail

/// The answer of a call with result type T.
template <typename T>
class Future : public FutureMessage {
 public:
  using FutureMessage::FutureMessage;

  /// Awaits the answer in the caller's running call when needed (the call
  /// parks, its worker goes on with other hosts), then returns the value or
  /// rethrows the stored exception, the very object the callee's failure
  /// carried. Runs on the caller's host, inside one of its calls.
  T Get(ResumableActor& caller) {
    if (!IsReady() || !IsDelivered()) {
      promise_detail::AwaitDelivery(caller, *this);
    }
    if (!IsReady() || !IsDelivered()) {
      ORVIK_THROW(std::runtime_error("Future<T>::Get called before the future is ready."));
    }
    std::unique_ptr<Message> answer = TakeResult();
    ResultMessage<T>* typed = AsResult<T>(answer.get());
    if (typed == nullptr) {
      // The answer has been taken already, or the callee answered with a
      // message of another type.
      ORVIK_THROW(InvalidStateException("Future<T>::Get found no result of its type."));
    }
    if constexpr (std::is_reference_v<T>) {
      return typed->value;
    } else {
      return std::move(typed->value);
    }
  }
};

template <>
class Future<void> : public FutureMessage {
 public:
  using FutureMessage::FutureMessage;

  /// As Future<T>::Get; the answer, if any, is dropped.
  void Get(ResumableActor& caller) {
    if (!IsReady() || !IsDelivered()) {
      promise_detail::AwaitDelivery(caller, *this);
    }
    if (!IsReady() || !IsDelivered()) {
      ORVIK_THROW(std::runtime_error("Future<void>::Get called before the future is ready."));
    }
    TakeResult();
  }
};

/// Carries a future back to the sender once it is complete. Destroying it
/// neither completes nor fails the future.
class PromiseMessage : public Message {
 public:
  PromiseMessage(MessagePriority priority, FutureMessageRef future)
      : priority_(priority), future_(std::move(future)) {}
  ~PromiseMessage() override;

  MessagePriority GetPriority() const override { return priority_; }
  void SetPriority(MessagePriority value) { priority_ = value; }
  /// Hands the message to the host's DeliverPromise; a host without a
  /// resumable part drops it.
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;

  const FutureMessageRef& GetFuture() const { return future_; }
  /// SetException on the future; for components that complete their own
  /// promises directly.
  void SetException(std::exception_ptr exception);

 private:
  MessagePriority priority_;
  FutureMessageRef future_;
};

/// The promise of an answer of type T.
template <typename T>
class Promise : public PromiseMessage {
 public:
  /// A promise of priority 0 with a new future that names `target` (weakly)
  /// as the actor serving the call.
  static std::unique_ptr<Promise<T>> Create(const ActorRef& target) {
    return std::unique_ptr<Promise<T>>(new Promise<T>(std::make_shared<Future<T>>(target)));
  }

  std::shared_ptr<Future<T>> GetTypedFuture() const { return std::static_pointer_cast<Future<T>>(GetFuture()); }

 private:
  explicit Promise(std::shared_ptr<Future<T>> future) : PromiseMessage(0, std::move(future)) {}
};

/// Asks the callee to cancel the call the future answers; travels in the
/// mailbox band of that call.
class CancelMessage final : public Message {
 public:
  explicit CancelMessage(FutureMessageRef future) : future_(std::move(future)) {}

  MessagePriority GetPriority() const override { return future_->GetPriority(); }
  /// Hands the message to the host's PerformCancel; a host without a callable
  /// part drops it.
  void Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) override;
  const FutureMessageRef& GetFuture() const { return future_; }

 private:
  FutureMessageRef future_;
};

class SenderBase {
 public:
  virtual ~SenderBase();
  virtual ActorRef GetSender() const = 0;
};

/// Keeps the sender of a query alive (a strong reference) until it is
/// answered; empty when the sender had gone when the query was built.
class Sender : public SenderBase {
 public:
  /// No reply reference.
  Sender() = default;
  explicit Sender(const ActorRefWeak& sender) : sender_(sender.lock()) {}
  ActorRef GetSender() const override { return sender_; }
  /// Replaces the reply reference: a proxy names itself on its requests, and
  /// a transport names the remote peer on a message it delivers. Only while
  /// one holder owns the message.
  void SetSender(ActorRef newSender) { sender_ = std::move(newSender); }

 private:
  ActorRef sender_;
};

/// The root of every query: a message that owns a call and is answered once,
/// by Complete or Fail, by whoever ran the call.
class QueryBase : public Message {
 public:
  QueryBase* AsQuery() noexcept final { return this; }
  /// The call, still owned by the query.
  virtual Message* GetMessage() = 0;
  /// Moves the call out of the query.
  virtual std::unique_ptr<Message> ReleaseMessage() = 0;
  /// Answers the query with the call's result message.
  virtual void Complete(std::unique_ptr<Message> result) = 0;
  /// Answers the query with a failure.
  virtual void Fail(const std::exception_ptr& exception) = 0;
  /// Whether `who` is the query's sender.
  virtual bool IsSentBy(const ActorRefWeak& who) = 0;
  /// Stores `value` as the tag of the query's future.
  virtual void SetFutureTag(uint64_t value) = 0;
};

/// A query of one actor to another. The answer goes to the future; the
/// promise is then told to the sender.
class QueryMessage : public QueryBase, public Sender {
 public:
  /// Takes the call and the promise. With a call message of priority p, the
  /// promise gets ResponsePriority(p) and the future p.
  QueryMessage(const ActorRefWeak& sender, std::unique_ptr<Message> message,
               std::unique_ptr<PromiseMessage> promise);
  /// The same with a plain promise of priority 0 made around `future`.
  QueryMessage(const ActorRefWeak& sender, std::unique_ptr<Message> message, FutureMessageRef future);
  ~QueryMessage() override;

  /// The call's priority; 0 without a call.
  MessagePriority GetPriority() const override;
  Message* GetMessage() override { return message_.get(); }
  std::unique_ptr<Message> ReleaseMessage() override { return std::move(message_); }
  /// Clears the future's tag, stores the result and tells the promise to the
  /// sender (with no sender host). Without a sender the future is ready but
  /// never delivered. Throws InvalidStateException when already answered.
  void Complete(std::unique_ptr<Message> result) override;
  /// As Complete, with the failure stored instead.
  void Fail(const std::exception_ptr& exception) override;
  bool IsSentBy(const ActorRefWeak& who) override;
  void SetFutureTag(uint64_t value) override;

  /// The promise; null once the answer has been sent.
  PromiseMessage* GetPromise() const { return promise_.get(); }

 private:
  void SetPriorities();
  void Answer(std::unique_ptr<Message> result, const std::exception_ptr& exception);

  std::unique_ptr<Message> message_;
  std::unique_ptr<PromiseMessage> promise_;
};

/// A query whose answer has type T.
template <typename T>
class Query : public QueryMessage {
 public:
  Query(ActorRefWeak sender, std::unique_ptr<Message> message, std::unique_ptr<Promise<T>> promise)
      : QueryMessage(sender, std::move(message), std::unique_ptr<PromiseMessage>(std::move(promise))) {}
  /// With a plain promise, whose future must be a Future<T>.
  Query(ActorRefWeak sender, std::unique_ptr<Message> message, std::unique_ptr<PromiseMessage> promise)
      : QueryMessage(sender, std::move(message), std::move(promise)) {}
  /// Around a given future, which must be a Future<T>.
  Query(ActorRefWeak sender, std::unique_ptr<Message> message, FutureMessageRef future)
      : QueryMessage(sender, std::move(message), std::move(future)) {}

  /// The future; null once the answer has been sent.
  std::shared_ptr<Future<T>> GetFuture() const {
    PromiseMessage* promise = GetPromise();
    return promise == nullptr ? nullptr : std::static_pointer_cast<Future<T>>(promise->GetFuture());
  }

  void Complete(std::unique_ptr<Message> result) override { QueryMessage::Complete(std::move(result)); }
};
