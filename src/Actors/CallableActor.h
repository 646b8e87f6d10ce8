// An actor that serves a list of interfaces: CallableActor<Is...>.
//
//   class Cache : public CallableActor<CacheBase, Config::Configurable> {
//     // implements the virtual methods of both interfaces
//   };
//
// Callers reach it with queries that wrap method calls (see ActorCall.h).
// For each query the actor finds the served interface by the interface type
// of the call, runs the call on itself and answers the query with the
// method's result or with the exception it threw: a wrapped exception with
// its full type and details, another std::exception as it is, anything else
// as std::runtime_error "Unknown non-standard error occurred.". Calls for an
// interface that no level serves fail with "This operation is not
// implemented.".
//
// When the first type of Is is itself a callable actor class, it is the base
// of this level: its constructors are inherited, and its own dispatch runs
// after this level's.
//
// A type of Is that declares `using ServedInterface = I;` (and derives from
// I) is served as I: calls of I run on it. Such a type can give the members
// of I other names, so that one actor serves two interfaces whose members
// share a name with bodies of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/CallableActorBase.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace callable_detail {

template <typename... Ts>
struct TypeList {};

template <typename... Is>
struct FirstOf {
  using type = void;
};
template <typename First, typename... Rest>
struct FirstOf<First, Rest...> {
  using type = First;
};

/// Whether this level stands on a callable actor class (the first of Is).
template <typename... Is>
inline constexpr bool kStandsOnCallable = std::is_class_v<typename FirstOf<Is...>::type>&&
    std::is_base_of_v<CallableActorBase, typename FirstOf<Is...>::type>;

/// The interfaces this level serves: Is without a callable base.
template <bool skipFirst, typename... Is>
struct ServedOf {
  using type = TypeList<Is...>;
};
template <typename First, typename... Rest>
struct ServedOf<true, First, Rest...> {
  using type = TypeList<Rest...>;
};

/// The interface whose calls a type of Is serves.
template <typename I, typename = void>
struct InterfaceOf {
  using type = I;
};
template <typename I>
struct InterfaceOf<I, std::void_t<typename I::ServedInterface>> {
  using type = typename I::ServedInterface;
};

template <typename... Ts>
constexpr size_t CountOf(TypeList<Ts...>) {
  return sizeof...(Ts);
}

/// A link of a bucket chain; a bucket head is a bare link, a chain is
/// circular and ends at its head.
struct DispatchLink {
  DispatchLink* next = nullptr;
};

/// Clears the running call's priority and record however the call ends.
class CurrentCallScope {
 public:
  CurrentCallScope(ResumableActor& actor, MessagePriority priority, CallContext* call) : actor_(actor) {
    actor_.SetCurrentPriority(priority);
    actor_.SetCurrentCall(call);
  }
  ~CurrentCallScope() {
    actor_.SetCurrentPriority(0);
    actor_.SetCurrentCall(nullptr);
  }
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

 private:
  ResumableActor& actor_;
};

}  // namespace callable_detail

/// The bases of one level: each type of Is in order, then CallableActorBase
/// as a virtual base, so an actor has exactly one CallableActorBase however
/// many levels it stacks.
template <typename... Is>
class CallableActorConstructorInheritor : public Is..., public virtual CallableActorBase {};

template <typename First, typename... Rest>
class CallableActorConstructorInheritor<First, Rest...>
    : public First, public Rest..., public virtual CallableActorBase {
 public:
  // Only a callable base has constructors worth inheriting; for an interface
  // this brings in nothing.
  using First::First;
};

template <typename... Is>
class CallableActor : public CallableActorConstructorInheritor<Is...> {
  using Inheritor = CallableActorConstructorInheritor<Is...>;
  static constexpr bool kStandsOnCallable = callable_detail::kStandsOnCallable<Is...>;
  using Served = typename callable_detail::ServedOf<kStandsOnCallable, Is...>::type;

 public:
  using Inheritor::Inheritor;

  /// The entry of every query: the most derived level's TryCallMethod, else
  /// UnknownMessageHandler. Runs on the actor's stack.
  void OnReceive(std::unique_ptr<Message> message) override {
    if (this->TryCallMethod(message.get())) {
      return;
    }
    CallableActorBase::OnReceive(std::move(message));
  }

  /// Runs the call when this level, or a level below it, serves the call's
  /// interface.
  bool TryCallMethod(Message* message) override {
    if (QueryBase* query = message->AsQuery()) {
      const Message* inner = query->GetMessage();
      if (const MethodCallBase* call = inner != nullptr ? inner->AsMethodCall() : nullptr) {
        if (const Node* node = table_.Find(call->GetInterfaceType(), call->GetInterfaceHash())) {
          (this->*(node->handler))(message);
          return true;
        }
      }
    }
    if constexpr (kStandsOnCallable) {
      return callable_detail::FirstOf<Is...>::type::TryCallMethod(message);
    } else {
      return false;
    }
  }

  /// Runs one call of interface SpecificInterface (or of the interface it
  /// stands for) and answers its query.
  template <typename SpecificInterface>
  void CallMethod(Message* message) {
    auto* query = static_cast<QueryBase*>(message);
    ActorHost* host = this->GetHost();
    // Calls from others wait until the start has ended, and then run in the
    // order they came; the actor's calls to itself (from its own OnStart)
    // run at once.
    if (host->CallsAwaitStart() && !query->IsSentBy(this->GetSelf())) {
      AwaitStart(*host, *query);
    }
    CallContext context;
    callable_detail::CurrentCallScope scope(*this, query->GetPriority(), &context);
    query->SetFutureTag(reinterpret_cast<uintptr_t>(&context));
    std::exception_ptr failure;
    try {
      using Interface = typename callable_detail::InterfaceOf<SpecificInterface>::type;
      auto* call = static_cast<MethodCall<Interface>*>(query->GetMessage());
      query->Complete(call->Invoke(static_cast<Interface*>(static_cast<SpecificInterface*>(this))));
      return;
    } catch (const ExceptionWrapperBase& wrapped) {
      failure = wrapped.ToExceptionPtr();
    } catch (const std::exception&) {
      failure = std::current_exception();
    } catch (...) {
      failure = ORVIK_MAKE_EXCEPTION_PTR(std::runtime_error("Unknown non-standard error occurred."));
    }
    // Outside the handler: answering may travel on, and nothing may park
    // while an exception is being handled.
    query->Fail(failure);
  }

 private:
  using Handler = void (CallableActor::*)(Message*);

  struct Node : callable_detail::DispatchLink {
    const std::type_info* type = nullptr;
    Handler handler = nullptr;
  };

  // A hash set of the served interfaces, kept entirely inside the actor:
  // as many buckets as Is lists types, one node per served interface. Built
  // once, by the constructor, then read-only; a lookup allocates nothing.
  class DispatchTable {
   public:
    DispatchTable() {
      for (callable_detail::DispatchLink& head : heads_) {
        head.next = &head;
      }
      bucketHeads_ = heads_.data();
      bucketCount_ = heads_.size();
      AddAll(Served{});
    }
    DispatchTable(const DispatchTable&) = delete;
    DispatchTable& operator=(const DispatchTable&) = delete;

    /// The node of `type`, whose hash code is `hash`.
    const Node* Find(const std::type_info& type, size_t hash) const {
      if (bucketCount_ == 0) {
        return nullptr;
      }
      const callable_detail::DispatchLink* head = &bucketHeads_[hash % bucketCount_];
      // The same type_info object first, which is the usual case: comparing
      // type_infos compares their names when the objects differ, for each
      // other interface in the bucket. Names then settle it for a type whose
      // type_info another shared object holds.
      for (const callable_detail::DispatchLink* link = head->next; link != head; link = link->next) {
        const auto* node = static_cast<const Node*>(link);
        if (node->type == &type) {
          return node;
        }
      }
      for (const callable_detail::DispatchLink* link = head->next; link != head; link = link->next) {
        const auto* node = static_cast<const Node*>(link);
        if (*node->type == type) {
          return node;
        }
      }
      return nullptr;
    }

   private:
    template <typename... Interfaces>
    void AddAll(callable_detail::TypeList<Interfaces...>) {
      (Add(typeid(typename callable_detail::InterfaceOf<Interfaces>::type),
           &CallableActor::template CallMethod<Interfaces>),
       ...);
    }

    void Add(const std::type_info& type, Handler handler) {
      const size_t hash = type.hash_code();
      if (Find(type, hash) != nullptr) {
        return;
      }
      Node& node = nodes_[nodeCount_];
      node.type = &type;
      node.handler = handler;
      callable_detail::DispatchLink& head = bucketHeads_[hash % bucketCount_];
      node.next = head.next;
      head.next = &node;
      ++nodeCount_;
    }

    std::array<callable_detail::DispatchLink, sizeof...(Is)> heads_;
    std::array<Node, callable_detail::CountOf(Served{})> nodes_;
    callable_detail::DispatchLink* bucketHeads_ = nullptr;
    size_t bucketCount_ = 0;
    size_t nodeCount_ = 0;
  };

  // Fails the query when the actor does not reach RUNNING: a query dropped
  // unanswered would leave its caller parked for ever.
  static void AwaitStart(ActorHost& host, QueryBase& query) {
    try {
      host.AwaitRunningState();
    } catch (const ActorStoppedException&) {
      query.Fail(std::current_exception());
      throw;
    }
  }

  // Built before any constructor body runs, inherited constructors included.
  DispatchTable table_;
};
