#include "Actors/ActorHost.h"

#include "Actors/Actor.h"
#include "Actors/ActorFactory.h"
#include "Actors/ActorRef.h"
#include "Actors/ActorSystem.h"
#include "Actors/Dispatcher.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"

std::string LastNameComponent(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

ActorHostBase::~ActorHostBase() = default;

ActorHost::ActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                     ActorRefWeak parent)
    : actor(std::move(actor)),
      dispatcher(dispatcher),
      parent(std::move(parent)),
      name(name),
      profiler(&ProfilerRegistry::Instance().GetProfiler(LastNameComponent(name) + "  OnReceive")),
      logger(LastNameComponent(name)) {
  if (this->actor == nullptr) {
    ORVIK_THROW(InvalidArgumentException("An actor host needs an actor"), name);
  }
  mailbox.reset(dispatcher->CreateMailbox());
  dispatcherStopped = dispatcher->GetStoppedFlag();
  this->actor->host = this;
}

ActorHost::~ActorHost() = default;

void ActorHost::Invoke(std::unique_ptr<Message> message) {
  ExecuteSafe([&] {
    Message* raw = message.get();
    raw->Accept(this, message);
  });
}

Mailbox* ActorHost::GetMailbox() { return mailbox.get(); }

void ActorHost::Post(std::unique_ptr<Message> message, ActorHostBase* sender) {
  if (dispatcherStopped->load(std::memory_order_acquire)) {
    return;  // the actor system is gone; the message is dropped
  }
  mailbox->Enqueue(std::move(message));
  dispatcher->Post(shared_from_this(), sender);
}

void ActorHost::PostAndSchedule(std::unique_ptr<Message> message) {
  if (dispatcherStopped->load(std::memory_order_acquire)) {
    return;
  }
  mailbox->Enqueue(std::move(message));
  dispatcher->ScheduleMailbox(shared_from_this());
}

std::string ActorHost::GetName() const { return name; }

ActorState ActorHost::GetState() const { return state.load(std::memory_order_acquire); }

void ActorHost::PerformStart(std::unique_ptr<Message> /*message*/) {
  const ActorState current = GetState();
  if (current == ActorState::RUNNING) {
    return;
  }
  if (current != ActorState::INITIAL && current != ActorState::STOPPED) {
    ORVIK_LOG_WARNING(logger, "Actor " << name << " can't be started because it's in state "
                                       << ActorStateText(current));
    return;
  }
  stopRequested = false;
  try {
    DoStartActor();
  } catch (const std::exception&) {
    SetState(ActorState::STOPPED);
  }
}

void ActorHost::PerformStop(std::unique_ptr<Message> /*message*/) {
  const ActorState current = GetState();
  if (current == ActorState::INITIAL) {
    return;
  }
  if (current == ActorState::STOPPED) {
    if (!stopRequested) {
      // The start failed: the actor never went through OnStop, so nothing
      // would ever take it out of the registry or its parent's children.
      // Complete its stop as the base OnStop does (children first).
      stopRequested = true;
      actor->Actor::OnStop();
    }
    return;
  }
  if (current == ActorState::STARTING || current == ActorState::RUNNING) {
    stopRequested = true;
    try {
      DoStopActor();
    } catch (const std::exception&) {
      ORVIK_LOG_WARNING(logger, "Actor " << name << " failed to stop: "
                                         << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    }
    return;
  }
  ORVIK_LOG_WARNING(logger, "Actor " << name << " can't be stopped because it's in state "
                                     << ActorStateText(current));
}

void ActorHost::PerformActorStopped(std::unique_ptr<Message> message) {
  CompleteStop(std::move(message));
}

void ActorHost::PerformChildStopped(std::unique_ptr<Message> message) {
  if (const auto* stopped = dynamic_cast<const ChildStoppedMessage*>(message.get())) {
    actor->OnChildStopped(stopped->GetChildName());
  }
}

void ActorHost::ProcessMessage(std::unique_ptr<Message> message) {
  const ActorState current = GetState();
  if (current != ActorState::STARTING && current != ActorState::RUNNING) {
    SendToDeadLetters(std::move(message));
    return;
  }
  if (!IsProfilingEnabled()) {
    actor->OnReceive(std::move(message));
    return;
  }
  static Profiler& processProfiler = ProfilerRegistry::Instance().GetProfiler(
      ExtractFunctionName("virtual void ActorHost::ProcessMessage(std::unique_ptr<Message>)"));
  const int64_t start = ProfileClockNanoseconds();
  actor->OnReceive(std::move(message));
  processProfiler.AddSample(ProfileClockNanoseconds() - start);
}

void ActorHost::AwaitRunningState() {}

Logger& ActorHost::GetLogger() { return logger; }

Dispatcher* ActorHost::GetDispatcher() { return dispatcher; }

ActorSystem* ActorHost::GetActorSystem() const {
  return factory == nullptr ? nullptr : factory->GetSystem();
}

ResumableActorHostBase* ActorHost::GetResumableHost() { return nullptr; }

CallableActorHostBase* ActorHost::GetCallableHost() { return nullptr; }

void ActorHost::CompleteStop(std::unique_ptr<Message> /*message*/) {
  if (!actor->GetChildren().empty()) {
    return;  // a later ChildStoppedMessage completes the stop
  }
  if (ActorRef parentRef = parent.lock()) {
    parentRef->Tell(std::make_unique<ChildStoppedMessage>(name), nullptr);
    return;
  }
  if (ActorSystem* system = GetActorSystem()) {
    const ActorRef me = self.lock();
    system->OnActorStopped(name, me.get());
  }
}

void ActorHost::DoStartActor() {
  ORVIK_LOG_DEBUG(logger, "Starting actor " << name << "...");
  SetState(ActorState::STARTING);
  try {
    actor->OnStart();
  } catch (const std::exception&) {
    ORVIK_LOG_ERROR(logger, "Actor " << name << " failed to start: "
                                     << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
  SetState(ActorState::RUNNING);
  ORVIK_LOG_DEBUG(logger, "Actor " << name << " started.");
}

void ActorHost::DoStopActor() {
  ORVIK_LOG_DEBUG(logger, "Stopping actor " << name << "...");
  SetState(ActorState::STOPPING);
  actor->OnStop();
  SetState(ActorState::STOPPED);
  ORVIK_LOG_DEBUG(logger, "Actor " << name << " stopped.");
}

void ActorHost::SendToDeadLetters(std::unique_ptr<Message> message) {
  if (ActorSystem* system = GetActorSystem()) {
    system->ProcessDeadLetter(self, std::move(message));
  }
}
