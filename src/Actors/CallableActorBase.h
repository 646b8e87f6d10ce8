// The root of callable actors: actors that serve interfaces, reached only by
// queries that wrap method calls (see CallableActor), and the record of the
// call that runs on such an actor.
#pragma once

#include <functional>
#include <memory>

#include "Actors/Fwd.h"
#include "Actors/ResumableActor.h"

/// The record of one running call. It lives on the call's own stack from the
/// moment the call begins until it has been answered; its address is the
/// actor's current call and the tag of the caller's future, through which a
/// cancel reaches it.
struct CallContext {
  /// Set by a cancel; never cleared.
  bool cancelled = false;
  /// Set just before the cancel handler runs, so it runs at most once.
  bool cancelHandlerCalled = false;
  /// What a cancel must do; empty until the running method registers one.
  std::function<void()> onCancel;
};

/// Runs on a CallableActorHost, a resumable host: a method may await other
/// calls. Everything runs on the actor's own turn, so nothing is locked.
class CallableActorBase : public ResumableActor {
 public:
  ~CallableActorBase() override;

  /// A message that no level of the actor serves: UnknownMessageHandler.
  void OnReceive(std::unique_ptr<Message> message) override;
  /// Runs the query's call when some level serves its interface; false when
  /// none does. `query` stays owned by the caller.
  virtual bool TryCallMethod(Message* query);
  /// A query that no level serves: fails it with NotImplementedException
  /// "This operation is not implemented."; other messages are dropped.
  virtual void UnknownMessageHandler(std::unique_ptr<Message> query);

  /// Registers what a cancel of the running call must do (replacing an
  /// earlier handler). When the call has been cancelled already the handler
  /// runs at once, unless a handler ran before. Only inside a running call
  /// (InvalidStateException otherwise).
  void SetCancelHandler(std::function<void()> handler);
};
