#include "Actors/ResumableActorHost.h"

#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/Internal/OwnerWakeUp.h"
#include "Actors/Internal/SanitizerFibers.h"
#include "Actors/Internal/ThreadLocalAccess.h"
#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"

namespace fcontext = boost::context::detail;

namespace {

// Every access to the current actor that can happen on both sides of a
// stack switch goes through these (see ThreadLocalAccess.h).
ORVIK_THREAD_LOCAL_ACCESS ResumableActor* ReadCurrentActor() { return ResumableActorHostBase::currentActor; }

ORVIK_THREAD_LOCAL_ACCESS void WriteCurrentActor(ResumableActor* actor) {
  ResumableActorHostBase::currentActor = actor;
}

// Jumps from the worker side (a thread's own stack, or the stack of another
// host's call) onto `target` at `where`, handing over `data`. Returns what the
// stack hands back when it jumps out again. `back` receives the sanitizer's
// fiber of this side, which the stack needs to jump back.
fcontext::transfer_t EnterStack(StackReturn& back, StackContext* target, void* where, void* data) {
  back.sanitizerFiber = sanitizer_fibers::CurrentFiber();
  void* fakeStack = nullptr;
  sanitizer_fibers::StartSwitch(&fakeStack, target->GetBottom(), target->GetSize(), target->GetSanitizerFiber());
  const fcontext::transfer_t transfer = fcontext::jump_fcontext(where, data);
  sanitizer_fibers::FinishSwitch(fakeStack, nullptr, nullptr);
  return transfer;
}

// On a host stack, right after arriving there: remembers where to jump back.
void NoteArrival(StackReturn& back, void* fakeStack, const fcontext::transfer_t& transfer) {
  sanitizer_fibers::FinishSwitch(fakeStack, &back.stackBottom, &back.stackSize);
  back.context = transfer.fctx;
}

void AddSample(Profiler* profiler, int64_t started) {
  if (profiler != nullptr) {
    profiler->AddSample(ProfileClockNanoseconds() - started);
  }
}

}  // namespace

// The caller's list of futures lies in its frame on the stack that parks, and
// is copied into the call's record before anything else runs.
struct ResumableActorHost::AwaitRequest {
  std::span<const FutureMessageRef> futures;
  int32_t mode;
};

// The stack entry loop: the bottom frame of every host stack. It never
// returns; a stack whose call has finished waits here for its next call, or
// is abandoned here when it goes back to the pool (nothing in this frame
// needs destroying).
struct ResumableStackEntry {
  static void Run(fcontext::transfer_t transfer) {
    void* fakeStack = nullptr;
    for (;;) {
      auto* record = static_cast<ResumableActorHost::CallRecord*>(transfer.data);
      ResumableActorHost* host = record->host;
      NoteArrival(host->returnContext_, fakeStack, transfer);
      const ResumableActorHost::CallFunction function = record->function;
      // The record lives in the frame of RunOnStack, which is gone once the
      // call has parked: take everything out of it now.
      std::unique_ptr<Message> message = std::move(record->message);
      WriteCurrentActor(host->resumableActor_);
      host->RunCall(function, std::move(message));
      WriteCurrentActor(nullptr);
      // The call may have moved to another thread while it was parked; the
      // host's return context is the one of the worker that resumed it.
      StackReturn& back = host->returnContext_;
      fakeStack = nullptr;
      sanitizer_fibers::StartSwitch(&fakeStack, back.stackBottom, back.stackSize, back.sanitizerFiber);
      transfer = fcontext::jump_fcontext(back.context, nullptr);
    }
  }
};

ResumableActorHost::ResumableActorHost(std::unique_ptr<Actor> actor, Dispatcher* dispatcher, const std::string& name,
                                       ActorRefWeak parent)
    : ActorHost(std::move(actor), dispatcher, name, std::move(parent)),
      resumableActor_(dynamic_cast<ResumableActor*>(GetActor())) {
  if (resumableActor_ == nullptr) {
    ORVIK_THROW(InvalidArgumentException("A resumable host needs a resumable actor"), name);
  }
  PrepareFreshStack();
}

ResumableActorHost::~ResumableActorHost() {
  StackContext::Release(stack_);
  stack_ = nullptr;
  // Parked calls are dropped without resuming them. Their stacks still hold
  // the frames of the calls, so they are freed rather than reused.
  for (SuspendedCall& call : suspended_) {
    AddSample(call.profiler, call.started);
    for (const FutureMessageRef& future : call.awaited) {
      if (future->GetAwaitingCall() == &call) {
        future->SetAwaitingCall(nullptr);
      }
    }
    StackContext::Free(call.stack);
  }
  suspended_.clear();
}

void ResumableActorHost::PrepareFreshStack() {
  stack_ = StackContext::Allocate();
  context_ = fcontext::make_fcontext(stack_->GetTop(), stack_->GetSize(), &ResumableStackEntry::Run);
}

void ResumableActorHost::RunOnStack(CallFunction function, std::unique_ptr<Message> message) {
  CallRecord record;
  record.function = function;
  record.message = std::move(message);
  RunOnStack(std::move(record));
}

void ResumableActorHost::RunOnStack(CallRecord record) {
  record.host = this;
  if (stack_ == nullptr) {
    // An earlier park could not make the replacement stack.
    PrepareFreshStack();
  }
  Profiler* callProfiler = nullptr;
  int64_t started = 0;
  if (IsProfilingEnabled()) {
    callProfiler = GetProfiler();
    started = ProfileClockNanoseconds();
  }
  // A turn may run inside another host's call (PostAndSchedule from an
  // actor): that call's actor is current again afterwards.
  ResumableActor* const previous = ReadCurrentActor();
  const fcontext::transfer_t transfer = EnterStack(returnContext_, stack_, context_, &record);
  WriteCurrentActor(previous);
  context_ = transfer.fctx;
  if (transfer.data == nullptr) {
    AddSample(callProfiler, started);
    return;
  }
  Park(*static_cast<AwaitRequest*>(transfer.data), started, callProfiler);
}

void ResumableActorHost::RunCall(CallFunction function, std::unique_ptr<Message> message) {
  try {
    function(*this, std::move(message));
  } catch (const ActorStoppedException&) {
    // A parked call of a stopped actor unwinds silently.
  } catch (const std::exception& e) {
    ORVIK_LOG_FATAL(LoggingSystem::Instance(),
                    "Unhandled exception in actor: " << GetName() << "\n - Exception message: " << e.what());
  } catch (...) {
    // Nothing may leave the stack: below this frame lies no handler, and the
    // worker must get control back.
    ORVIK_LOG_FATAL(
        LoggingSystem::Instance(),
        "Unhandled exception in actor: " << GetName() << "\n - Exception message: "
                                         << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
  }
}

void ResumableActorHost::Park(AwaitRequest& request, int64_t started, Profiler* callProfiler) {
  if (spare_.empty()) {
    suspended_.emplace_back();
  } else {
    suspended_.splice(suspended_.end(), spare_, spare_.begin());
  }
  SuspendedCall* call = &suspended_.back();
  call->position = std::prev(suspended_.end());
  call->mode = request.mode;
  call->stack = stack_;
  call->context = context_;
  call->started = started;
  call->profiler = callProfiler;
  call->host = this;
  stack_ = nullptr;
  context_ = nullptr;
  // Last, as it may allocate: the record already holds the parked stack.
  call->awaited.assign(request.futures.begin(), request.futures.end());
  for (const FutureMessageRef& future : call->awaited) {
    future->SetAwaitingCall(call);
  }
  const size_t count = GetSuspendedCount();
  if (count % 1000 == 0) {
    ORVIK_LOG_WARNING(GetLogger(), GetName() << " has too many suspended calls: " << count);
  }
  PrepareFreshStack();
}

size_t ResumableActorHost::GetSuspendedCount() const { return suspended_.size(); }

PromiseMessage* ResumableActorHost::Suspend(AwaitRequest& request) {
  if (ReadCurrentActor() != resumableActor_) {
    // Jumping back from anywhere else than this host's own stack would
    // resume some unrelated context.
    ORVIK_THROW(InvalidStateException("Only a call running on the actor's own host can await"), GetName());
  }
  if (std::current_exception() != nullptr) {
    // The runtime keeps its record of the exceptions being handled per
    // thread: a call parked inside a catch block resumes, maybe elsewhere,
    // with a record that is not its own, and its rethrow or the end of its
    // handler then acts on another call's exception.
    ORVIK_THROW(InvalidStateException("A call cannot await while it handles an exception"), GetName());
  }
  ResumableActor& actor = *resumableActor_;
  const MessagePriority priority = actor.GetCurrentPriority();
  CallContext* const call = actor.GetCurrentCall();
  WriteCurrentActor(nullptr);
  void* fakeStack = nullptr;
  sanitizer_fibers::StartSwitch(&fakeStack, returnContext_.stackBottom, returnContext_.stackSize,
                                returnContext_.sanitizerFiber);
  const fcontext::transfer_t transfer = fcontext::jump_fcontext(returnContext_.context, &request);
  // Resumed by DeliverPromise, maybe on another worker.
  NoteArrival(returnContext_, fakeStack, transfer);
  WriteCurrentActor(&actor);
  actor.SetCurrentPriority(priority);
  actor.SetCurrentCall(call);
  return static_cast<PromiseMessage*>(transfer.data);
}

FutureMessageRef ResumableActorHost::AwaitAny(std::span<const FutureMessageRef> futures) {
  AwaitRequest request{futures, SuspendedCall::kAny};
  PromiseMessage* promise = Suspend(request);
  if (GetState() == ActorState::STOPPED) {
    ORVIK_THROW(ActorStoppedException(), GetName());
  }
  return promise->GetFuture();
}

void ResumableActorHost::AwaitAll(std::span<const FutureMessageRef> futures) {
  AwaitRequest request{futures, SuspendedCall::kAll};
  Suspend(request);
  if (GetState() == ActorState::STOPPED) {
    ORVIK_THROW(ActorStoppedException(), GetName());
  }
}

void ResumableActorHost::DeliverPromise(std::unique_ptr<Message> message) {
  auto* promise = dynamic_cast<PromiseMessage*>(message.get());
  if (promise == nullptr || promise->GetFuture() == nullptr) {
    return;
  }
  const FutureMessageRef future = promise->GetFuture();
  future->SetDelivered();
  if (future->GetCompleteCallback()) {
    RunOnStack([](ResumableActorHost& host, std::unique_ptr<Message> then) { host.PerformThen(std::move(then)); },
               std::make_unique<PromiseMessage>(0, future));
  }
  SuspendedCall* const call = future->GetAwaitingCall();
  if (call == nullptr || call->host != this) {
    // A call of another host awaits a future whose promise came here: its
    // stack must never run on this host.
    return;
  }
  future->SetAwaitingCall(nullptr);
  std::erase(call->awaited, future);
  if (call->mode == SuspendedCall::kAll && !call->awaited.empty()) {
    return;
  }
  for (const FutureMessageRef& other : call->awaited) {
    if (other->GetAwaitingCall() == call) {
      other->SetAwaitingCall(nullptr);
    }
  }

  std::swap(stack_, call->stack);
  std::swap(context_, call->context);
  ResumableActor* const previous = ReadCurrentActor();
  const fcontext::transfer_t transfer = EnterStack(returnContext_, stack_, context_, promise);
  WriteCurrentActor(previous);
  context_ = transfer.fctx;
  std::swap(stack_, call->stack);
  std::swap(context_, call->context);

  if (transfer.data != nullptr) {
    // Parked again, in the same record and at the same place in the list.
    auto& request = *static_cast<AwaitRequest*>(transfer.data);
    call->awaited.assign(request.futures.begin(), request.futures.end());
    call->mode = request.mode;
    for (const FutureMessageRef& awaited : call->awaited) {
      awaited->SetAwaitingCall(call);
    }
    return;
  }
  StackContext::Release(call->stack);
  AddSample(call->profiler, call->started);
  call->awaited.clear();
  if (spare_.empty()) {
    spare_.splice(spare_.end(), suspended_, call->position);
  } else {
    suspended_.erase(call->position);
  }
  if (GetState() == ActorState::STOPPED && stopCompletionDeferred_) {
    CompleteStop(std::move(message));
  }
}

void ResumableActorHost::PerformThen(std::unique_ptr<Message> message) {
  auto* promise = dynamic_cast<PromiseMessage*>(message.get());
  if (promise == nullptr || promise->GetFuture() == nullptr) {
    return;
  }
  const FutureMessageRef future = promise->GetFuture();
  resumableActor_->SetCurrentPriority(future->GetPriority());
  // A copy: the continuation may register another one on its own future.
  const FutureMessage::CompleteCallback callback = future->GetCompleteCallback();
  if (callback) {
    ExecuteGuarded([&] { callback(future.get()); },
                   [&](const std::string& failure) {
                     ORVIK_LOG_ERROR(GetLogger(),
                                     "Exception thrown in future->Then for '" << GetName() << "': " << failure);
                   },
                   ExceptionDetails::Level::Detailed);
  }
  resumableActor_->SetCurrentPriority(0);
}

void ResumableActorHost::PerformStart(std::unique_ptr<Message> message) {
  RunOnStack([](ResumableActorHost& host,
                std::unique_ptr<Message> start) { host.ActorHost::PerformStart(std::move(start)); },
             std::move(message));
}

void ResumableActorHost::PerformStop(std::unique_ptr<Message> message) {
  RunOnStack(
      [](ResumableActorHost& host, std::unique_ptr<Message> stop) { host.ActorHost::PerformStop(std::move(stop)); },
      std::move(message));
}

void ResumableActorHost::ProcessMessage(std::unique_ptr<Message> message) {
  const ActorState state = GetState();
  if (state != ActorState::STARTING && state != ActorState::RUNNING) {
    SendToDeadLetters(std::move(message));
    return;
  }
  RunOnStack([](ResumableActorHost& host,
                std::unique_ptr<Message> received) { host.resumableActor_->OnReceive(std::move(received)); },
             std::move(message));
}

void ResumableActorHost::AwaitRunningState() {
  if (CallsAwaitStart()) {
    auto turn = std::make_shared<Future<void>>();
    startLine_.push_back(std::make_unique<PromiseMessage>(0, turn));
    ++waitingForStart_;
    try {
      turn->Get(*resumableActor_);
    } catch (...) {
      --waitingForStart_;
      ResumeStartLine();
      throw;
    }
    --waitingForStart_;
    ResumeStartLine();
  }
  if (GetState() != ActorState::RUNNING) {
    ORVIK_THROW(ActorStoppedException());
  }
}

bool ResumableActorHost::CallsAwaitStart() const {
  return GetState() == ActorState::STARTING || waitingForStart_ > 0;
}

void ResumableActorHost::ResumeStartLine() {
  if (startLine_.empty()) {
    return;
  }
  std::unique_ptr<PromiseMessage> next = std::move(startLine_.front());
  startLine_.pop_front();
  owner_wake_up::Complete(resumableActor_, std::move(next));
}

ResumableActorHostBase* ResumableActorHost::GetResumableHost() { return this; }

void ResumableActorHost::CompleteStop(std::unique_ptr<Message> message) {
  if (!suspended_.empty()) {
    // The last parked call to finish completes the stop. Remembered, so that
    // the stop completes once only even when that call finishes before the
    // actor's own ActorStoppedMessage arrives.
    stopCompletionDeferred_ = true;
    // A call paused in a delay ends now, not when its delay would have (an
    // hour, say): the end of its pause meets the stopped actor.
    if (ActorSystem* system = GetActorSystem()) {
      if (const ActorRef me = GetSelf().lock()) {
        system->ReleaseDelayed(me.get());
      }
    }
    return;
  }
  stopCompletionDeferred_ = false;
  ActorHost::CompleteStop(std::move(message));
}

void ResumableActorHost::DoStartActor() {
  const std::string name = GetName();
  try {
    ORVIK_LOG_DEBUG(GetLogger(), "Starting actor " << name << "...");
    SetState(ActorState::STARTING);
    try {
      resumableActor_->OnStart();
    } catch (const std::exception&) {
      ORVIK_LOG_ERROR(GetLogger(), "Actor " << name << " failed to start: "
                                            << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
      throw;
    }
    SetState(ActorState::RUNNING);
    ORVIK_LOG_DEBUG(GetLogger(), "Actor " << name << " started.");
  } catch (const ActorStoppedException&) {
    SetState(ActorState::STOPPED);
    EndStart();
    return;
  } catch (...) {
    // The start step marks the actor STOPPED; the waiters run only after
    // this call has ended, so they see that state.
    EndStart();
    throw;
  }
  EndStart();
}

void ResumableActorHost::EndStart() {
  startEnded_ = true;
  ResumeStartLine();
}

void ResumableActorHost::DoStopActor() {
  const std::string name = GetName();
  try {
    // A stop that arrives while OnStart is parked waits for the start.
    AwaitRunningState();
    ORVIK_LOG_DEBUG(GetLogger(), "Stopping actor " << name << "...");
    SetState(ActorState::STOPPING);
    resumableActor_->OnStop();
    SetState(ActorState::STOPPED);
    ORVIK_LOG_DEBUG(GetLogger(), "Actor " << name << " stopped.");
  } catch (const ActorStoppedException&) {
    const bool startFailed = GetState() != ActorState::STOPPING;
    SetState(ActorState::STOPPED);
    if (startFailed) {
      // OnStop is skipped, but the stop itself must still complete (children
      // stopped, the parent or the registry told), or whoever waits for it
      // waits until its time-out ends the process.
      resumableActor_->Actor::OnStop();
    }
  }
}
