#include "Actors/CallableActorHost.h"

#include <string>
#include <utility>

#include "Actors/ActorState.h"
#include "Actors/CallableActorBase.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"

CallableActorHost::CallableActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                                     ActorRefWeak parent)
    : ResumableActorHost(std::move(actor), dispatcher, name, std::move(parent)) {}

CallableActorHost::~CallableActorHost() = default;

CallableActorHostBase* CallableActorHost::GetCallableHost() { return this; }

void CallableActorHost::PerformCancel(std::unique_ptr<Message> cancel) {
  const ActorState state = GetState();
  if (state != ActorState::STARTING && state != ActorState::RUNNING) {
    return;
  }
  // On the actor's own context a cancel never interrupts a method midway: it
  // finds the call parked in an await, or no call at all.
  RunOnStack(&CallableActorHost::RunCancel, std::move(cancel));
}

void CallableActorHost::RunCancel(ResumableActorHost& host, std::unique_ptr<Message> message) {
  auto* cancel = dynamic_cast<CancelMessage*>(message.get());
  if (cancel == nullptr || cancel->GetFuture() == nullptr) {
    return;
  }
  // The tag is 0 before the call began and after it was answered.
  const uint64_t tag = cancel->GetFuture()->GetTag();
  if (tag == 0) {
    return;
  }
  auto* call = reinterpret_cast<CallContext*>(static_cast<uintptr_t>(tag));
  ExecuteGuarded(
      [call] {
        call->cancelled = true;
        if (!call->cancelHandlerCalled && call->onCancel) {
          call->cancelHandlerCalled = true;
          call->onCancel();
        }
      },
      [&host](const std::string& failure) {
        ORVIK_LOG_ERROR(host.GetLogger(),
                        "Unhandled exception in actor " << host.GetName() << " during cancel: " << failure);
      },
      ExceptionDetails::Level::Detailed);
}
