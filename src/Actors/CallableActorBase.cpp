#include "Actors/CallableActorBase.h"

#include <utility>

#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

CallableActorBase::~CallableActorBase() = default;

void CallableActorBase::OnReceive(std::unique_ptr<Message> message) { UnknownMessageHandler(std::move(message)); }

bool CallableActorBase::TryCallMethod(Message* /*query*/) { return false; }

void CallableActorBase::UnknownMessageHandler(std::unique_ptr<Message> query) {
  QueryBase* answerable = query != nullptr ? query->AsQuery() : nullptr;
  if (answerable == nullptr) {
    return;  // nothing to answer
  }
  answerable->Fail(ORVIK_MAKE_EXCEPTION_PTR(NotImplementedException("This operation is not implemented.")));
}

void CallableActorBase::SetCancelHandler(std::function<void()> handler) {
  CallContext* call = GetCurrentCall();
  if (call == nullptr) {
    ORVIK_THROW(InvalidStateException("A cancel handler needs a running call"));
  }
  std::swap(call->onCancel, handler);
  if (call->cancelled && !call->cancelHandlerCalled && call->onCancel) {
    call->cancelHandlerCalled = true;
    call->onCancel();
  }
}
