// The host of one actor: owns the actor object and its mailbox, keeps the
// life-cycle state, and is what the dispatcher runs. Resumable and callable
// hosts derive from it and override the marked operations.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Actors/ActorState.h"
#include "Actors/Fwd.h"
#include "Actors/MessageInvoker.h"
#include "Common/Logging/Logger.h"

class DispatcherGate;
class Profiler;

/// The host as seen by senders: what a Tell needs to identify it.
class ActorHostBase : public MessageInvoker {
 public:
  ~ActorHostBase() override;

  /// Enqueues the message and asks the dispatcher to run the host. Any thread.
  virtual void Post(std::unique_ptr<Message> message, ActorHostBase* sender) = 0;
  /// Enqueues the message and runs one turn of the host on the calling thread
  /// when no other thread holds it. Any thread outside this host's own turn.
  virtual void PostAndSchedule(std::unique_ptr<Message> message) = 0;
  virtual std::string GetName() const = 0;
  virtual ActorState GetState() const = 0;
};

/// Always held by std::shared_ptr (made by ActorHostFactory); lives as long
/// as any reference to the actor, a parent's or the registry's entry, or the
/// dispatcher's hold while it runs the host. Starts on a cache line of its
/// own: each message to a host changes its reference count, which must not
/// share a line with another host that another worker runs.
///
/// Threads: Post, PostAndSchedule, GetName, GetState and GetMailbox may be
/// called from any thread; everything else runs on the one thread that
/// currently runs the host (a dispatcher worker, or the thread that called
/// PostAndSchedule).
class alignas(64) ActorHost : public std::enable_shared_from_this<ActorHost>, public ActorHostBase {
 public:
  /// Takes the actor, obtains the mailbox from the dispatcher, names the
  /// logger after the last component of `name` and the profiler as
  /// OnReceiveProfilerName says.
  ActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name, ActorRefWeak parent);
  ActorHost(const ActorHost&) = delete;
  ActorHost& operator=(const ActorHost&) = delete;
  /// Destroys the queued messages undelivered, then the actor.
  ~ActorHost() override;

  void Invoke(std::unique_ptr<Message> message) override;
  Mailbox* GetMailbox() final { return mailbox_.get(); }
  void Post(std::unique_ptr<Message> message, ActorHostBase* sender) final;
  void PostAndSchedule(std::unique_ptr<Message> message) override;
  std::string GetName() const override;
  ActorState GetState() const override;

  // Overridden by the resumable host (each base step stays callable as
  // ActorHost::X from the override).
  void PerformStart(std::unique_ptr<Message> message) override;
  void PerformStop(std::unique_ptr<Message> message) override;
  void PerformActorStopped(std::unique_ptr<Message> message) override;
  void PerformChildStopped(std::unique_ptr<Message> message) override;
  void ProcessMessage(std::unique_ptr<Message> message) override;
  /// Returns once the actor's start has ended; nothing to wait for here.
  virtual void AwaitRunningState();
  /// Whether a call from another actor must first AwaitRunningState. Never
  /// here: this host's start runs within one turn. Host thread only.
  virtual bool CallsAwaitStart() const { return false; }

  Logger& GetLogger();
  Dispatcher* GetDispatcher() override;
  /// Null until the factory has set the host up.
  ActorSystem* GetActorSystem() const;
  ResumableActorHostBase* GetResumableHost() override;
  CallableActorHostBase* GetCallableHost() override;

  /// The last step of a stop: reports to the parent, or leaves the registry.
  virtual void CompleteStop(std::unique_ptr<Message> message);
  /// Runs OnStart between the state changes; rethrows what OnStart throws.
  virtual void DoStartActor();
  /// Runs OnStop between the state changes.
  virtual void DoStopActor();

  /// Hands the message to the actor system's dead-letter office.
  void SendToDeadLetters(std::unique_ptr<Message> message);

  Actor* GetActor() const { return actor_.get(); }
  const ActorRefWeak& GetSelf() const { return self_; }
  const ActorRefWeak& GetParent() const { return parent_; }
  ActorFactory* GetFactory() const { return factory_; }
  /// The profiler OnReceiveProfilerName(name).
  Profiler* GetProfiler() const { return profiler_; }

 protected:
  void SetState(ActorState newState) { state_.store(newState, std::memory_order_release); }

 private:
  friend class ActorFactory;

  // Set in the constructor (self and factory by ActorFactory before the host
  // is reachable), then read-only.
  std::unique_ptr<Actor> actor_;
  std::unique_ptr<Mailbox> mailbox_;
  Dispatcher* dispatcher_;
  // Every post passes it, so that a message told after the actor system has
  // stopped is dropped instead of reaching freed memory, and the dispatcher's
  // end waits for the posts already on their way.
  std::shared_ptr<DispatcherGate> dispatcherGate_;
  ActorRefWeak self_;
  ActorFactory* factory_ = nullptr;
  ActorRefWeak parent_;
  std::string name_;
  Profiler* profiler_;
  Logger logger_;
  // Written only by the host's own thread; read from anywhere.
  std::atomic<ActorState> state_{ActorState::INITIAL};
  // Host thread only: a stop has begun since the last start.
  bool stopRequested_ = false;
};

/// The text after the last "/" of an actor name, or the whole name.
std::string LastNameComponent(const std::string& name);

/// What the actors whose last name component is a number (the names the
/// actor system gives actors created without one) share as their profiler's
/// name in place of that number.
inline constexpr const char* kUnnamedActorsProfilerPrefix = "UnnamedActors";
/// The name of the profiler that times the actor's OnReceive: the last name
/// component followed by "  OnReceive" (two blanks), or kUnnamedActorsProfilerPrefix
/// followed by it for a numbered actor, so that the registry stays bounded
/// however many such actors come and go.
std::string OnReceiveProfilerName(const std::string& name);
