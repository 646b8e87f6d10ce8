#include "Actors/Message.h"

#include "Actors/MessageInvoker.h"

Message::~Message() = default;

std::string Message::GetName() const { return std::string(); }

void Message::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  invoker->ProcessMessage(std::move(self));
}

MessagePriority Message::GetPriority() const { return 0; }

QueryBase* Message::AsQuery() noexcept { return nullptr; }

const MethodCallBase* Message::AsMethodCall() const noexcept { return nullptr; }

void StartMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  invoker->PerformStart(std::move(self));
}

MessagePriority StartMessage::GetPriority() const { return 10; }

void StopMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  invoker->PerformStop(std::move(self));
}

MessagePriority StopMessage::GetPriority() const { return priority_; }

void ChildStoppedMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  invoker->PerformChildStopped(std::move(self));
}

void ActorStoppedMessage::Accept(MessageInvoker* invoker, std::unique_ptr<Message>& self) {
  invoker->PerformActorStopped(std::move(self));
}

MessagePriority ResponsePriority(MessagePriority request) {
  if (request == 10 || request == 5) {
    return 10;
  }
  if (request == -5) {
    return 0;
  }
  return 5;
}

MessageInvoker::~MessageInvoker() = default;
