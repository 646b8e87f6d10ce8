// The ways to call a method of another actor's interface. Each template binds
// the member pointer and copies of the arguments into a method-call message,
// wraps it in a query that carries the answer back, tells it to the target,
// and then treats the answer in its own way:
//
//   MakeQueryCall     from a resumable actor; returns the Future, no wait
//   AwaitCall         from a resumable actor; parks the call until answered
//   MakeExternalCall  from a thread outside the actors; returns a std::future
//   CallExternal      from a thread outside the actors; runs the turns its
//                     call makes ready itself while it can (GuestTurns),
//                     polls briefly for the answer, then blocks until it
//                     arrives, in an answer slot of its own (Reply)
//   SyncCall          AwaitCall inside a resumable actor, else CallExternal
//   SendCall          priority 0 from anywhere; the answer is dropped
//   CallAsyncDelayed  from a resumable actor; delivered after a delay
//
// No template keeps state after it returns. An exception of the called method
// travels back in the answer; a failure while building (a throwing argument
// copy, no target) reaches the caller before anything is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/ActorRef.h"
#include "Actors/ExternalQuery.h"
#include "Actors/GuestTurns.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"

namespace actor_call_detail {

/// Throws InvalidArgumentException for a null target, so that a reference
/// that was never found fails the call instead of the process.
void RequireTarget(const ActorRef& target);

/// The word of a blocking outside call's answer (Reply): open, the caller
/// asleep on it, or the answer stored. The answering side stores the answer
/// and then makes one exchange on the word, and wakes the caller only when
/// the caller really sleeps there: the caller usually runs the call's turns
/// itself or polls for the answer briefly, and then nobody is woken. A
/// standard promise would end every answer with a wake-up system call.
class ReplyWord {
 public:
  ReplyWord() = default;
  ReplyWord(const ReplyWord&) = delete;
  ReplyWord& operator=(const ReplyWord&) = delete;

  /// Whether the answer is stored; what the answering side stored before is
  /// visible once this is true.
  bool Arrived() const { return word_.load(std::memory_order_acquire) == kArrived; }
  /// Returns once the answer is stored. Polls for it briefly, among a few
  /// callers at most, since a sleep and a wake-up cost each side a system
  /// call and the caller some 10 to 40 microseconds before it runs again,
  /// more than a short call takes on the actor; then sleeps until woken.
  void Await();
  /// The answering side, once the answer is stored: its last touch of the
  /// word, after which the caller may return and the word be gone.
  void Publish();

 private:
  static constexpr uint32_t kOpen = 0;
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kArrived = 2;
  std::atomic<uint32_t> word_{kOpen};
};

/// The answer of one blocking outside call, on the caller's stack: written
/// once by the query's answer (Writer), from any thread, and read by the
/// caller after it arrived. Nothing shared is allocated: the caller does not
/// leave before the writer has let go of it, which is the writer's answer,
/// its failure or its broken promise (the query destroyed unanswered).
template <typename R>
class Reply {
 public:
  /// The query's side, with the operations of std::promise<R> that an
  /// external query uses.
  class Writer {
   public:
    explicit Writer(Reply* reply) : reply_(reply) {}
    Writer(Writer&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    /// Breaks the promise of an answer never given.
    ~Writer() {
      if (reply_ != nullptr) {
        std::exchange(reply_, nullptr)
            ->Store(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
      }
    }

    template <typename... V>
    void set_value(V&&... value) {  // NOLINT(readability-identifier-naming): std::promise's name
      Reply& reply = Unanswered();
      // A value whose construction throws leaves the answer to be given,
      // or broken, as a standard promise does.
      if constexpr (std::is_void_v<R>) {
        reply.value_.emplace(true);
      } else if constexpr (std::is_reference_v<R>) {
        reply.value_.emplace(&value...);
      } else {
        reply.value_.emplace(std::forward<V>(value)...);
      }
      reply_ = nullptr;
      reply.word_.Publish();
    }
    void set_exception(std::exception_ptr failure) {  // NOLINT(readability-identifier-naming): as above
      Reply& reply = Unanswered();
      reply_ = nullptr;
      reply.Store(std::move(failure));
    }

   private:
    // The reply while no answer was given: a second answer raises what a
    // standard promise raises.
    Reply& Unanswered() const {
      if (reply_ == nullptr) {
        throw std::future_error(std::future_errc::promise_already_satisfied);
      }
      return *reply_;
    }

    Reply* reply_;
  };

  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  /// Waits for a writer that is still out: reached that way only when the
  /// caller unwinds after the query was handed on.
  ~Reply() {
    if (opened_) {
      word_.Await();
    }
  }

  /// The writer, once.
  Writer Open() {
    opened_ = true;
    return Writer(this);
  }
  bool Arrived() const { return word_.Arrived(); }
  /// Waits for the answer; returns its value or rethrows its failure (the
  /// very object the callee's failure carried).
  R Get() {
    word_.Await();
    opened_ = false;
    if (failure_ != nullptr) {
      std::rethrow_exception(failure_);
    }
    if constexpr (std::is_reference_v<R>) {
      return **value_;
    } else if constexpr (!std::is_void_v<R>) {
      return std::move(*value_);
    }
  }

 private:
  void Store(std::exception_ptr failure) {
    failure_ = std::move(failure);
    word_.Publish();
  }

  using Stored = std::conditional_t<std::is_void_v<R>, bool,
                                    std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, R>>;
  std::optional<Stored> value_;
  std::exception_ptr failure_;
  ReplyWord word_;
  // Whether a writer was handed out and the caller has not seen its answer.
  bool opened_ = false;
};

/// Tells an external query to `target`. A turn run by an outside caller
/// that waits for this answer must not leave the target with that caller.
void TellExternal(const ActorRef& target, std::unique_ptr<Message> query);

/// The call message: the interface of `method`, the priority, and decayed
/// copies of the arguments.
template <InterfaceMethodPointer M, typename... Args>
std::unique_ptr<Message> MakeCallMessage(MessagePriority priority, M method, Args&&... args) {
  return std::make_unique<typename InterfaceMethod<M>::Message>(priority, method, std::forward<Args>(args)...);
}

/// A query of `caller` owning `call`, with a new future that names `target`
/// as the actor serving the call.
template <typename R>
std::unique_ptr<Query<R>> MakeQuery(ResumableActor& caller, const ActorRef& target, std::unique_ptr<Message> call) {
  return std::make_unique<Query<R>>(caller.GetSelf(), std::move(call), Promise<R>::Create(target));
}

}  // namespace actor_call_detail

/// Sends the call as a query from `caller` and returns its future without
/// waiting. The caller reads it with Future<R>::Get; a failure let go
/// unread is only logged.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
[[nodiscard]] std::shared_ptr<Future<R>> MakeQueryCall(ResumableActor& caller, MessagePriority priority,
                                                       const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  callee->Tell(std::move(query), nullptr);
  return future;
}

/// Sends the call as a query from `caller` and parks the caller's running
/// call until the answer has arrived; returns the result or rethrows the
/// method's exception (ActorStoppedException when the caller stops
/// meanwhile). Only inside a call of `caller` on its resumable host.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R AwaitCall(ResumableActor& caller, MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  // The sender host lets the dispatcher keep the target on this worker when
  // it is idle instead of waking another thread for it.
  callee->Tell(std::move(query), caller.GetHost());
  return future->Get(caller);
}

/// Sends the call as an external query and returns the standard future of
/// its answer without waiting. For threads outside the actor system.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
std::future<R> MakeExternalCall(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  auto query = std::make_unique<ExternalQuery<R>>(
      actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::future<R> future = query->GetFuture();
  actor_call_detail::TellExternal(target, std::move(query));
  return future;
}

/// Sends the call as an external query and blocks the calling thread until
/// the answer arrives; returns the result or rethrows the method's exception.
/// A thread outside the pool runs the turns the call makes ready itself
/// while it waits (GuestTurns). Called from a plain actor it blocks that
/// actor's worker thread.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R CallExternal(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  // Inside a turn that such a caller runs, the caller's guest pauses while
  // this call blocks.
  GuestTurns guest;
  actor_call_detail::RequireTarget(target);
  using Reply = actor_call_detail::Reply<R>;
  Reply reply;
  actor_call_detail::TellExternal(
      target, std::make_unique<ExternalQuery<R, typename Reply::Writer>>(
                  actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...), reply.Open()));
  guest.Serve([&reply] { return reply.Arrived(); });
  return reply.Get();
}

/// AwaitCall with the thread's current resumable actor as caller when one
/// runs on this thread, CallExternal otherwise. For code that may run
/// anywhere.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
R SyncCall(MessagePriority priority, const ActorRef& target, M method, Args&&... args) {
  if (ResumableActor* current = ResumableActorHostBase::currentActor) {
    return AwaitCall(*current, priority, target, method, std::forward<Args>(args)...);
  }
  return CallExternal(priority, target, method, std::forward<Args>(args)...);
}

/// Sends the call with priority 0 from wherever the caller runs and drops
/// the answer: the target runs the method, but neither its result nor its
/// exception reaches the caller (from an actor, a failure is logged when
/// its unread future goes).
template <InterfaceMethodPointer M, typename... Args>
void SendCall(const ActorRef& target, M method, Args&&... args) {
  if (ResumableActor* current = ResumableActorHostBase::currentActor) {
    static_cast<void>(MakeQueryCall(*current, 0, target, method, std::forward<Args>(args)...));
  } else {
    MakeExternalCall(0, target, method, std::forward<Args>(args)...);
  }
}

/// Builds the query from `caller` and has the actor system deliver it to
/// the target after `delayMilliseconds` (at once when not positive); returns
/// the future, which completes only after the target has run the method.
template <InterfaceMethodPointer M, typename... Args, typename R = InterfaceMethodResult<M>>
[[nodiscard]] std::shared_ptr<Future<R>> CallAsyncDelayed(ResumableActor& caller, MessagePriority priority,
                                                          int64_t delayMilliseconds, const ActorRef& target,
                                                          M method, Args&&... args) {
  actor_call_detail::RequireTarget(target);
  ActorRef callee = target;
  std::unique_ptr<Query<R>> query = actor_call_detail::MakeQuery<R>(
      caller, callee, actor_call_detail::MakeCallMessage(priority, method, std::forward<Args>(args)...));
  std::shared_ptr<Future<R>> future = query->GetFuture();
  caller.SendDelayed(delayMilliseconds, callee, std::move(query));
  return future;
}
