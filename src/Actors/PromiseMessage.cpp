/*
 * Carries an answer from the actor that ran a call back to the one that made it. Completing a
 * query stores a result or an exception in the shared future, then tells the promise to the
 * sender, whose resumable host takes delivery. A future therefore passes two stages, ready and
 * then delivered, and continuations wait for both. Awaiting parks the calling call through its
 * host, while a cancel travels the other way, to the future's target. Messages that reach a host
 * without the matching part are destroyed there.
 */
#include "Actors/PromiseMessage.h"

#include "Actors/ActorHost.h"
#include "Actors/CallableActorHostBase.h"
#include "Actors/MessageInvoker.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Logging/LoggingSystem.h"

FutureMessage::~FutureMessage() {
  if (!exception_ || consumed_) {
    return;
  }
  // Nobody read the failure: without this line it would vanish unseen.
  try {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "A failed future was destroyed unread: " << ExceptionToString(
                                                     exception_, "", ExceptionDetails::Level::Original));
  } catch (...) {
    // A destructor must not throw; the line is lost with the failure.
  }
}

void FutureMessage::SetResult(std::unique_ptr<Message> newResult) {
  result_ = std::move(newResult);
  // The release store comes after the answer is written and pairs with the acquire load in
  // IsReady, so a thread that sees true also sees the answer.
  ready_.store(true, std::memory_order_release);
}

void FutureMessage::SetException(const std::exception_ptr& newException) {
  exception_ = newException;
  ready_.store(true, std::memory_order_release);
}

void FutureMessage::Then(CompleteCallback callback) {
  completeCallback_ = std::move(callback);
  // Ready alone is not enough: the callee's side may already have stored the answer while the
  // promise is still on its way. In that case the callback just stays stored.
  if (IsReady() && delivered_ && completeCallback_) {
    completeCallback_(this);
  }
}

void FutureMessage::Cancel() {
  ActorRef callee = target_.lock();
  if (callee == nullptr) {
    return;
  }
  callee->Tell(std::make_unique<CancelMessage>(shared_from_this()), nullptr);
}

std::unique_ptr<Message> FutureMessage::TakeResult() {
  // Set before the rethrow, so that the destructor does not log a failure the caller has received.
  consumed_ = true;
  if (exception_) {
    std::rethrow_exception(exception_);
  }
  // A second take yields null, whereas a stored exception is rethrown each time.
  return std::move(result_);
}

void promise_detail::AwaitDelivery(ResumableActor& caller, FutureMessage& future) {
  ActorHost* host = caller.GetHost();
  ResumableActorHostBase* resumable = host == nullptr ? nullptr : host->GetResumableHost();
  if (resumable == nullptr) {
    ORVIK_THROW(InvalidStateException("Only a call on a resumable host can await a future"));
  }
  // This strong reference keeps the future alive while the call is parked.
  const FutureMessageRef awaited = future.shared_from_this();
  resumable->AwaitAny({&awaited, 1});
}

PromiseMessage::~PromiseMessage() = default;

void PromiseMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  if (ResumableActorHostBase* resumable = invoker->GetResumableHost()) {
    resumable->DeliverPromise(std::move(self));
    return;
  }
  // Nobody on a plain host can wait for the answer.
  std::unique_ptr<Message> dropped = std::move(self);
}

void PromiseMessage::SetException(std::exception_ptr exception) { future_->SetException(exception); }

void CancelMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  if (CallableActorHostBase* callable = invoker->GetCallableHost()) {
    callable->PerformCancel(std::move(self));
    return;
  }
  // Only callable hosts run cancellable calls.
  std::unique_ptr<Message> dropped = std::move(self);
}

SenderBase::~SenderBase() = default;

QueryMessage::QueryMessage(const ActorRefWeak& sender, std::unique_ptr<Message> message,
                           std::unique_ptr<PromiseMessage> promise)
    : Sender(sender), message_(std::move(message)), promise_(std::move(promise)) {
  SetPriorities();
}

QueryMessage::QueryMessage(const ActorRefWeak& sender, std::unique_ptr<Message> message, FutureMessageRef future)
    : Sender(sender),
      message_(std::move(message)),
      promise_(std::make_unique<PromiseMessage>(0, std::move(future))) {
  SetPriorities();
}

QueryMessage::~QueryMessage() = default;

void QueryMessage::SetPriorities() {
  if (message_ == nullptr || promise_ == nullptr) {
    return;
  }
  const MessagePriority priority = message_->GetPriority();
  // The future keeps the call's own priority because CancelMessage reads it from there.
  promise_->SetPriority(ResponsePriority(priority));
  promise_->GetFuture()->SetPriority(priority);
}

MessagePriority QueryMessage::GetPriority() const {
  return message_ == nullptr ? MessagePriority{0} : message_->GetPriority();
}

void QueryMessage::Complete(std::unique_ptr<Message> result) { Answer(std::move(result), nullptr); }

void QueryMessage::Fail(const std::exception_ptr& exception) { Answer(nullptr, exception); }

void QueryMessage::Answer(std::unique_ptr<Message> result, const std::exception_ptr& exception) {
  if (promise_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The query has already been answered"));
  }
  // The tag must be cleared while the promise is still held: SetFutureTag does nothing once it is
  // gone.
  SetFutureTag(0);
  if (exception) {
    promise_->GetFuture()->SetException(exception);
  } else {
    promise_->GetFuture()->SetResult(std::move(result));
  }
  if (ActorRef sender = GetSender()) {
    // The move leaves promise_ null, which is how a second answer is detected above.
    sender->Tell(std::move(promise_), nullptr);
  }
}

bool QueryMessage::IsSentBy(const ActorRefWeak& who) {
  const ActorRef sender = GetSender();
  if (sender == nullptr) {
    return false;
  }
  const ActorRef candidate = who.lock();
  // Compares identity; an expired candidate never matches.
  return candidate != nullptr && candidate.get() == sender.get();
}

void QueryMessage::SetFutureTag(uint64_t value) {
  if (promise_ != nullptr) {
    promise_->GetFuture()->SetTag(value);
  }
}
