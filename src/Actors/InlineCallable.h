// The callable a call message carries: the bound method and the copies of
// its arguments, kept inside the message when they fit.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

/// A callable of signature R(A...), held by value in a buffer of its own
/// when it fits there (kInlineBytes: by default enough for a bound method
/// with a few strings, keys and numbers), else on the heap. A std::function
/// keeps only 16 bytes inside, less than any bound method call, so every call
/// message paid an allocation of its own for its arguments. A message that
/// must stay small picks a smaller buffer.
///
/// Neither copied nor moved: it is made where it lives, inside its message,
/// and its callable (with everything it captured) is destroyed with it,
/// whether it ran or not. Made from an empty std::function or a null
/// pointer it is empty, and a call of it throws std::bad_function_call.
template <typename Signature, size_t kBytes = 96>
class InlineCallable;

template <typename R, typename... A, size_t kBytes>
class InlineCallable<R(A...), kBytes> {
 public:
  static constexpr size_t kInlineBytes = kBytes;

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, InlineCallable> &&
           std::is_invocable_r_v<R, std::decay_t<F>&, A...>) explicit InlineCallable(F&& callable) {
    using Callable = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Callable> || std::is_member_pointer_v<Callable> ||
                  std::is_same_v<Callable, std::function<R(A...)>>) {
      if (callable == nullptr) {
        return;
      }
    }
    if constexpr (FitsInline<Callable>()) {
      ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(callable));
      ops_ = &kInlineOps<Callable>;
    } else {
      ::new (static_cast<void*>(storage_)) Callable*(new Callable(std::forward<F>(callable)));
      ops_ = &kHeapOps<Callable>;
    }
  }
  InlineCallable(const InlineCallable&) = delete;
  InlineCallable& operator=(const InlineCallable&) = delete;
  ~InlineCallable() {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
    }
  }

  /// Calls the callable; what it throws passes on.
  R operator()(A... args) {
    if (ops_ == nullptr) {
      throw std::bad_function_call();
    }
    return ops_->invoke(storage_, std::forward<A>(args)...);
  }

  /// Whether the callable lies in the buffer (none at all counts as inside).
  bool IsInline() const { return ops_ == nullptr || ops_->isInline; }

 private:
  struct Ops {
    R (*invoke)(void* storage, A&&... args);
    void (*destroy)(void* storage) noexcept;
    bool isInline;
  };

  template <typename Callable>
  static constexpr bool FitsInline() {
    return sizeof(Callable) <= kInlineBytes && alignof(Callable) <= alignof(std::max_align_t);
  }

  template <typename Callable>
  static Callable& InlineObject(void* storage) {
    return *std::launder(static_cast<Callable*>(storage));
  }
  template <typename Callable>
  static Callable& HeapObject(void* storage) {
    return **std::launder(static_cast<Callable**>(storage));
  }

  template <typename Callable>
  static R Invoke(Callable& callable, A&&... args) {
    if constexpr (std::is_void_v<R>) {
      std::invoke(callable, std::forward<A>(args)...);
    } else {
      return std::invoke(callable, std::forward<A>(args)...);
    }
  }

  template <typename Callable>
  static constexpr Ops kInlineOps{[](void* storage, A&&... args) -> R {
                                    return Invoke(InlineObject<Callable>(storage), std::forward<A>(args)...);
                                  },
                                  [](void* storage) noexcept { InlineObject<Callable>(storage).~Callable(); }, true};
  template <typename Callable>
  static constexpr Ops kHeapOps{[](void* storage, A&&... args) -> R {
                                  return Invoke(HeapObject<Callable>(storage), std::forward<A>(args)...);
                                },
                                [](void* storage) noexcept { delete &HeapObject<Callable>(storage); }, false};

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) std::byte storage_[kInlineBytes];
};
