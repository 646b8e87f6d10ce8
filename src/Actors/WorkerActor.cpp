#include "Actors/WorkerActor.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/ActorRef.h"
#include "Actors/AsyncFunctionMessage.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

WorkerActor::~WorkerActor() = default;

void WorkerActor::OnReceive(std::unique_ptr<Message> message) {
  QueryBase* query = message != nullptr ? message->AsQuery() : nullptr;
  if (query == nullptr) {
    return;  // nobody waits for anything but a query
  }
  std::exception_ptr failure;
  try {
    std::unique_ptr<Message> payload = query->ReleaseMessage();
    auto* function = dynamic_cast<AsyncFunctionMessageBase*>(payload.get());
    if (function == nullptr) {
      ORVIK_THROW(InvalidArgumentException("A worker runs only function messages"));
    }
    query->Complete(function->Execute());
    return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    failure = ORVIK_MAKE_EXCEPTION_PTR(std::runtime_error("Unknown non-standard error occurred."));
  }
  query->Fail(failure);
}

WorkerPoolActor::~WorkerPoolActor() = default;

void WorkerPoolActor::OnReceive(std::unique_ptr<Message> message) {
  if (message == nullptr || message->AsQuery() == nullptr) {
    return;
  }
  // The continuation must be copyable, so the caller's query is shared; it
  // stays with the continuation until the worker has answered.
  std::shared_ptr<QueryBase> callerQuery(static_cast<QueryBase*>(message.release()));
  ActorRef worker = AcquireChild();
  std::unique_ptr<Message> payload = callerQuery->ReleaseMessage();
  auto future = std::make_shared<Future<void>>(ActorRefWeak(worker));
  auto workerQuery = std::make_unique<Query<void>>(GetSelf(), std::move(payload), FutureMessageRef(future));
  // Runs on the pool's host when the worker's answer is delivered here. The
  // result travels as a message, so its type passes through unchanged.
  future->Then([this, callerQuery, worker](FutureMessage* done) {
    idleWorkers_.push_back(worker);
    if (done->HasException()) {
      done->SetConsumed();
      callerQuery->Fail(done->GetException());
    } else {
      callerQuery->Complete(done->TakeResult());
    }
  });
  worker->Tell(std::move(workerQuery), nullptr);
}

ActorRef WorkerPoolActor::AcquireChild() {
  if (!idleWorkers_.empty()) {
    ActorRef worker = std::move(idleWorkers_.back());
    idleWorkers_.pop_back();
    return worker;
  }
  const size_t number = GetChildren().size() + 1;
  if (number % 100 == 0) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Too many workers created: " << number);
  }
  return CreateChild("WorkerActor" + std::to_string(number), [] { return new WorkerActor(); });
}
