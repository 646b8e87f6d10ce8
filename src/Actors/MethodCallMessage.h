// A call of one interface method, bound with copies of its arguments into a
// message, and the message that carries the method's result back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Actors/InlineCallable.h"
#include "Actors/Message.h"

/// Root of method calls: names the interface whose method is called, by the
/// type_info of the interface class itself (the same for every method of it),
/// and carries that type's hash code.
class MethodCallBase : public Message {
 public:
  MethodCallBase(const std::type_info& interfaceType, size_t interfaceHash)
      : interfaceType_(&interfaceType), interfaceHash_(interfaceHash) {}
  const std::type_info& GetInterfaceType() const { return *interfaceType_; }
  /// GetInterfaceType().hash_code(), which hashes the type's name: computed
  /// once per interface, not for each call the serving actor looks up.
  size_t GetInterfaceHash() const { return interfaceHash_; }

  const MethodCallBase* AsMethodCall() const noexcept final { return this; }

 private:
  const std::type_info* interfaceType_;
  size_t interfaceHash_;
};

/// A call of some method of interface I.
template <typename I>
class MethodCall : public MethodCallBase {
 public:
  explicit MethodCall(MessagePriority priority) : MethodCallBase(typeid(I), InterfaceHash()), priority_(priority) {}

  MessagePriority GetPriority() const override { return priority_; }

  /// Runs the call on `target` and returns its ResultMessage. Called once, on
  /// the serving actor's thread. What the method throws passes through; an
  /// empty call throws std::bad_function_call.
  virtual std::unique_ptr<Message> Invoke(I* target) = 0;

 private:
  static size_t InterfaceHash() {
    static const size_t hash = typeid(I).hash_code();
    return hash;
  }

  MessagePriority priority_;
};

/// The answer of a call: the value the method returned (a reference for a
/// reference result, nothing for void). Priority 0.
template <typename T>
class ResultMessage final : public Message {
 public:
  explicit ResultMessage(T result) : value(std::forward<T>(result)) {}
  T value;
};

template <>
class ResultMessage<void> final : public Message {};

/// `message` as a ResultMessage<T>, or null for none or one of another type.
/// The class is final, so its exact type decides: comparing type_infos looks
/// at their names only when the objects differ, where a dynamic_cast walks
/// the class and compares names on every answer.
template <typename T>
ResultMessage<T>* AsResult(Message* message) {
  if (message == nullptr || typeid(*message) != typeid(ResultMessage<T>)) {
    return nullptr;
  }
  return static_cast<ResultMessage<T>*>(message);
}

/// A call of interface I made by a callable of the target that returns R,
/// kept inside the message when it fits (InlineCallable).
template <typename I, typename R>
class MethodCallMessageBase : public MethodCall<I> {
 public:
  template <typename F>
  MethodCallMessageBase(MessagePriority priority, F&& call)
      : MethodCall<I>(priority), call_(std::forward<F>(call)) {}

  std::unique_ptr<Message> Invoke(I* target) override {
    if constexpr (std::is_void_v<R>) {
      call_(target);
      return std::make_unique<ResultMessage<void>>();
    } else {
      return std::make_unique<ResultMessage<R>>(call_(target));
    }
  }

 private:
  InlineCallable<R(I*)> call_;
};

/// A call of `R (I::*)(Margs...)` with a decayed copy of each argument taken
/// at construction (also for reference parameters), so the call never refers
/// to the caller's objects. The copies are passed as lvalues.
template <typename I, typename R, typename... Margs>
class MethodCallMessage : public MethodCallMessageBase<I, R> {
 public:
  template <typename... Args>
  MethodCallMessage(MessagePriority priority, R (I::*method)(Margs...), Args&&... args)
      : MethodCallMessageBase<I, R>(priority,
                                    std::bind(method, std::placeholders::_1, std::forward<Args>(args)...)) {}
  /// The same for a const method of the interface.
  template <typename... Args>
  MethodCallMessage(MessagePriority priority, R (I::*method)(Margs...) const, Args&&... args)
      : MethodCallMessageBase<I, R>(priority,
                                    std::bind(method, std::placeholders::_1, std::forward<Args>(args)...)) {}
};

/// What the call templates need of a member-function pointer of an actor
/// interface, const or not: the interface, the result and the message type.
template <typename M>
struct InterfaceMethod;

template <typename I, typename R, typename... Margs>
struct InterfaceMethod<R (I::*)(Margs...)> {
  using Interface = I;
  using Result = R;
  using Message = MethodCallMessage<I, R, Margs...>;
};

template <typename I, typename R, typename... Margs>
struct InterfaceMethod<R (I::*)(Margs...) const> : InterfaceMethod<R (I::*)(Margs...)> {};

/// The result type of interface method M.
template <typename M>
using InterfaceMethodResult = typename InterfaceMethod<M>::Result;

/// A member-function pointer the call templates accept.
template <typename M>
concept InterfaceMethodPointer = std::is_member_function_pointer_v<M>;

/// A subscriber of an event with arguments Args.
template <typename... Args>
class EventHandlerBase {
 public:
  virtual ~EventHandlerBase() = default;
  /// Delivers one event.
  virtual void Handle(Args... args) = 0;
  /// Whether `other` is a handler for the same subscriber.
  virtual bool IsSame(const EventHandlerBase* other) const = 0;
};

/// Delivers events as direct calls of a member function of a plain object,
/// on the thread that raises the event. The object must outlive the
/// subscription and be safe to call from that thread.
template <typename I, typename... Args>
class ExternalMethodEventHandler final : public EventHandlerBase<Args...> {
 public:
  using Method = void (I::*)(Args...);

  ExternalMethodEventHandler(I* target, Method method) : target_(target), method_(method) {}

  void Handle(Args... args) override { (target_->*method_)(std::forward<Args>(args)...); }

  bool IsSame(const EventHandlerBase<Args...>* other) const override {
    const auto* same = dynamic_cast<const ExternalMethodEventHandler*>(other);
    return same != nullptr && same->target_ == target_ && same->method_ == method_;
  }

 private:
  I* target_;  // not owned
  Method method_;
};
