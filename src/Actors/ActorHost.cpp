#include "Actors/ActorHost.h"

#include <algorithm>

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

std::string OnReceiveProfilerName(const std::string& name) {
  const std::string last = LastNameComponent(name);
  // The system numbers the actors it is given no name for, a new number for
  // each: a profiler per number would grow the process-wide registry, whose
  // profilers live as long as the process, for every such actor ever made.
  const bool numbered =
      !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return (numbered ? std::string(kUnnamedActorsProfilerPrefix) : last) + "  OnReceive";
}

ActorHostBase::~ActorHostBase() = default;

ActorHost::ActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                     ActorRefWeak parent)
    : actor_(std::move(actor)),
      dispatcher_(dispatcher),
      parent_(std::move(parent)),
      name_(name),
      profiler_(&ProfilerRegistry::Instance().GetProfiler(OnReceiveProfilerName(name))),
      logger_(LastNameComponent(name)) {
  if (this->actor_ == nullptr) {
    ORVIK_THROW(InvalidArgumentException("An actor host needs an actor"), name);
  }
  mailbox_.reset(dispatcher->CreateMailbox());
  dispatcherGate_ = dispatcher->GetGate();
  this->actor_->host_ = this;
}

ActorHost::~ActorHost() = default;

void ActorHost::Invoke(std::unique_ptr<Message> message) {
  ExecuteSafe([&] {
    Message* raw = message.get();
    raw->Accept(this, message);
  });
}

void ActorHost::Post(std::unique_ptr<Message> message, ActorHostBase* sender) {
  // Held until the dispatcher's call returns, the turn it may run included.
  const DispatcherGate::Pass pass(*dispatcherGate_);
  if (!pass) {
    Dispatcher::DropUndelivered(std::move(message));  // the actor system is gone
    return;
  }
  mailbox_->Enqueue(std::move(message));
  dispatcher_->Post(*this, sender);
}

void ActorHost::PostAndSchedule(std::unique_ptr<Message> message) {
  const DispatcherGate::Pass pass(*dispatcherGate_);
  if (!pass) {
    Dispatcher::DropUndelivered(std::move(message));
    return;
  }
  mailbox_->Enqueue(std::move(message));
  dispatcher_->ScheduleMailbox(shared_from_this());
}

std::string ActorHost::GetName() const { return name_; }

ActorState ActorHost::GetState() const { return state_.load(std::memory_order_acquire); }

void ActorHost::PerformStart(std::unique_ptr<Message> /*message*/) {
  const ActorState current = GetState();
  if (current == ActorState::RUNNING) {
    return;
  }
  if (current != ActorState::INITIAL && current != ActorState::STOPPED) {
    ORVIK_LOG_WARNING(logger_,
                      "Actor " << name_ << " can't be started because it's in state " << ActorStateText(current));
    return;
  }
  stopRequested_ = false;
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
    if (!stopRequested_) {
      // The start failed: the actor never went through OnStop, so nothing
      // would ever take it out of the registry or its parent's children.
      // Complete its stop as the base OnStop does (children first).
      stopRequested_ = true;
      actor_->Actor::OnStop();
    }
    return;
  }
  if (current == ActorState::STARTING || current == ActorState::RUNNING) {
    stopRequested_ = true;
    try {
      DoStopActor();
    } catch (const std::exception&) {
      ORVIK_LOG_WARNING(logger_, "Actor " << name_ << " failed to stop: "
                                          << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    }
    return;
  }
  ORVIK_LOG_WARNING(logger_,
                    "Actor " << name_ << " can't be stopped because it's in state " << ActorStateText(current));
}

void ActorHost::PerformActorStopped(std::unique_ptr<Message> message) { CompleteStop(std::move(message)); }

void ActorHost::PerformChildStopped(std::unique_ptr<Message> message) {
  if (const auto* stopped = dynamic_cast<const ChildStoppedMessage*>(message.get())) {
    actor_->OnChildStopped(stopped->GetChildName());
  }
}

void ActorHost::ProcessMessage(std::unique_ptr<Message> message) {
  const ActorState current = GetState();
  if (current != ActorState::STARTING && current != ActorState::RUNNING) {
    SendToDeadLetters(std::move(message));
    return;
  }
  if (!IsProfilingEnabled()) {
    actor_->OnReceive(std::move(message));
    return;
  }
  static Profiler& processProfiler = ProfilerRegistry::Instance().GetProfiler(
      ExtractFunctionName("virtual void ActorHost::ProcessMessage(std::unique_ptr<Message>)"));
  const int64_t start = ProfileClockNanoseconds();
  actor_->OnReceive(std::move(message));
  processProfiler.AddSample(ProfileClockNanoseconds() - start);
}

void ActorHost::AwaitRunningState() {}

Logger& ActorHost::GetLogger() { return logger_; }

Dispatcher* ActorHost::GetDispatcher() { return dispatcher_; }

ActorSystem* ActorHost::GetActorSystem() const { return factory_ == nullptr ? nullptr : factory_->GetSystem(); }

ResumableActorHostBase* ActorHost::GetResumableHost() { return nullptr; }

CallableActorHostBase* ActorHost::GetCallableHost() { return nullptr; }

void ActorHost::CompleteStop(std::unique_ptr<Message> /*message*/) {
  if (!actor_->GetChildren().empty()) {
    return;  // a later ChildStoppedMessage completes the stop
  }
  // A delayed message to itself (a periodic call) would keep the stopped
  // actor, and all it refers to, alive until its timer ends.
  if (ActorSystem* system = GetActorSystem()) {
    if (const ActorRef me = self_.lock()) {
      system->ReleaseDelayed(me.get());
    }
  }
  if (ActorRef parentRef = parent_.lock()) {
    parentRef->Tell(std::make_unique<ChildStoppedMessage>(name_), nullptr);
    return;
  }
  if (ActorSystem* system = GetActorSystem()) {
    const ActorRef me = self_.lock();
    system->OnActorStopped(name_, me.get());
  }
}

void ActorHost::DoStartActor() {
  ORVIK_LOG_DEBUG(logger_, "Starting actor " << name_ << "...");
  SetState(ActorState::STARTING);
  try {
    actor_->OnStart();
  } catch (const std::exception&) {
    ORVIK_LOG_ERROR(logger_, "Actor " << name_ << " failed to start: "
                                      << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
  SetState(ActorState::RUNNING);
  ORVIK_LOG_DEBUG(logger_, "Actor " << name_ << " started.");
}

void ActorHost::DoStopActor() {
  ORVIK_LOG_DEBUG(logger_, "Stopping actor " << name_ << "...");
  SetState(ActorState::STOPPING);
  actor_->OnStop();
  SetState(ActorState::STOPPED);
  ORVIK_LOG_DEBUG(logger_, "Actor " << name_ << " stopped.");
}

void ActorHost::SendToDeadLetters(std::unique_ptr<Message> message) {
  if (ActorSystem* system = GetActorSystem()) {
    system->ProcessDeadLetter(self_, std::move(message));
  }
}
