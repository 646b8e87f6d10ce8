// Function messages: a piece of work that the worker pool runs on one of its
// worker actors, answering the query that carried it with the function's
// result.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "Actors/InlineCallable.h"
#include "Actors/Message.h"
#include "Actors/MethodCallMessage.h"

/// A message that runs a function and yields its result as a message. Its
/// name is empty, its priority 0, and it reaches ProcessMessage like any
/// ordinary message.
class AsyncFunctionMessageBase : public Message {
 public:
  /// Runs the function and returns its ResultMessage; what the function
  /// throws passes on. Called once, on the worker that runs it.
  virtual std::unique_ptr<Message> Execute() = 0;
};

/// The bytes of a function kept inside its message: enough for the worker
/// pool's usual pieces (a std::function, a vector and a shared_ptr), and
/// small enough for the message to stay a small block (see below).
inline constexpr size_t kAsyncFunctionInlineBytes = 80;

/// A function returning T, run by Execute. The result is a ResultMessage<T>
/// holding the value (an empty ResultMessage<void> for T = void); an empty
/// function throws std::bad_function_call.
template <typename T>
class AsyncFunctionMessage : public AsyncFunctionMessageBase {
 public:
  template <typename F>
  requires std::is_invocable_r_v < T, std::decay_t<F>
  & > explicit AsyncFunctionMessage(F&& function) : function_(std::forward<F>(function)) {}

  std::unique_ptr<Message> Execute() override {
    if constexpr (std::is_void_v<T>) {
      function_();
      return std::make_unique<ResultMessage<void>>();
    } else {
      return std::make_unique<ResultMessage<T>>(function_());
    }
  }

 private:
  InlineCallable<T(), kAsyncFunctionInlineBytes> function_;
};

// A function message is made by the posting actor and freed by the worker
// that ran it, on another thread. glibc frees a block of up to 120 bytes (a
// fast-bin chunk) without the lock of the arena it came from; a larger one
// takes that lock, which the posting actor takes too whenever it allocates
// past its thread cache, so a fan-out's workers would queue on it behind the
// poster and one another (about 1 us a piece with 12 workers).
static_assert(sizeof(AsyncFunctionMessage<void>) <= 120, "a function message must stay a small block");
