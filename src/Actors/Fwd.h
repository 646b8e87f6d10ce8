// Forward declarations of the actor runtime, for headers that only hold its
// types by pointer or reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class Message;
class MessageInvoker;
class ActorRefBase;
class LocalActorRef;
class Actor;
class ActorHostBase;
class ActorHost;
class ActorHostFactory;
class ActorFactory;
class ActorSystem;
class Mailbox;
class PriorityMailbox;
class Dispatcher;
class ThreadPool;
class Transport;
class ResumableActor;
class ResumableActorHostBase;
class CallableActorHostBase;
class FutureMessage;
class PromiseMessage;
class QueryBase;
class MethodCallBase;
class QueryMessage;
struct SuspendedCall;
struct CallContext;

/// Priority of a message: 10 (highest), 5, 0 (default) and -5 (lowest) are
/// the levels in use.
using MessagePriority = int8_t;

using ActorRef = std::shared_ptr<ActorRefBase>;
using ActorRefWeak = std::weak_ptr<ActorRefBase>;
using FutureMessageRef = std::shared_ptr<FutureMessage>;

/// Makes the actor object of a new actor; called once, on the creating
/// thread. The host takes ownership of what it returns.
using ActorBuilder = std::function<Actor*()>;
