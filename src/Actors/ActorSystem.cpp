#include "Actors/ActorSystem.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Actors/ActorFactory.h"
#include "Actors/ActorRef.h"
#include "Actors/Dispatcher.h"
#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ThreadPool.h"
#include "Actors/Transport.h"
#include "Actors/WorkerActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

ActorSystem::ActorSystem(std::unique_ptr<Dispatcher> dispatcher)
    : Logger("ActorSystem"), timerPool_(std::make_unique<ThreadPool>()) {
  timerPool_->Init(1);
  dispatchers_.push_front(std::move(dispatcher));
  factory_ = std::make_unique<ActorFactory>(this);
  Init();
}

ActorSystem::~ActorSystem() { Stop(std::chrono::seconds(300)); }

void ActorSystem::Init() {
  unnamedCounter_.exchange(0);
  workerPool_ = CreateActorOf(GetDispatcher(), "WorkerPool", [] { return new WorkerPoolActor(); });
}

ActorRef ActorSystem::CreateActorOf(Dispatcher* dispatcher, const std::string& name, ActorBuilder builder) {
  if (factory_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The actor system has stopped"), name);
  }
  const std::string actorName = name.empty() ? std::to_string(++unnamedCounter_) : name;
  const auto throwTaken = [&actorName] {
    ORVIK_THROW(InvalidArgumentException("Actor '" + actorName + "' already exists in the actor system."));
  };
  {
    ThreadMutexLock lock(actorsMutex_);
    const auto found = actors_.find(actorName);
    if (found != actors_.end() && found->second != nullptr) {
      throwTaken();
    }
  }
  // Made outside the lock; the second look-up decides which of two racing
  // creations of one name is registered.
  ActorRef actor = factory_->CreateActor(std::move(builder), dispatcher, actorName, ActorRefWeak());
  ThreadMutexLock lock(actorsMutex_);
  if (actors_.contains(actorName)) {
    throwTaken();
  }
  actors_.emplace(actorName, actor);
  return actor;
}

ActorRef ActorSystem::GetActorRef(const std::string& address) {
  Poco::URI uri;
  try {
    uri = Poco::URI(address);
  } catch (const Poco::Exception&) {
    return nullptr;  // not an address of this system
  }
  if (!uri.getScheme().empty()) {
    std::shared_ptr<Transport> transport;
    {
      ThreadMutexLock lock(transportsMutex_);
      const auto found = transports_.find(uri.getScheme());
      if (found == transports_.end()) {
        return nullptr;
      }
      transport = found->second;
    }
    return transport->CreateActorRef(uri);
  }
  std::string name = uri.getPath();
  if (!name.empty() && name.front() == '/') {
    name.erase(0, 1);
  }
  ThreadMutexLock lock(actorsMutex_);
  const auto found = actors_.find(name);
  return found == actors_.end() ? nullptr : found->second;
}

void ActorSystem::RegisterTransport(std::shared_ptr<Transport> transport) {
  {
    ThreadMutexLock lock(transportsMutex_);
    transports_[transport->GetScheme()] = transport;
  }
  transport->Start();
}

void ActorSystem::DeregisterTransport(const std::shared_ptr<Transport>& transport) {
  const std::string scheme = transport->GetScheme();
  std::shared_ptr<Transport> registered;
  {
    ThreadMutexLock lock(transportsMutex_);
    const auto found = transports_.find(scheme);
    if (found == transports_.end()) {
      ORVIK_THROW(InvalidStateException("Attempted to deregister transport for scheme " + scheme +
                                        ", but it is not registered."));
    }
    registered = found->second;
  }
  registered->Stop();
  ThreadMutexLock lock(transportsMutex_);
  transports_.erase(registered->GetScheme());
}

void ActorSystem::StopActor(ActorRef actor, std::chrono::seconds timeout) {
  StopActor(std::move(actor), 0, timeout);
}

void ActorSystem::StopActor(ActorRef actor, MessagePriority priority, std::chrono::seconds timeout) {
  if (actor == nullptr) {
    return;
  }
  actor->Tell(std::make_unique<StopMessage>(priority), nullptr);
  if (!WaitForActorStopped(actor, timeout)) {
    Terminate("Timeout while stopping " + actor->GetUri() + " actor.");
  }
}

void ActorSystem::Stop(std::chrono::seconds timeout) {
  ORVIK_LOG_DEBUG(*this, "Stopping the actor system.");
  StopTransports();
  StopAllActors();
  // The timers run until the actors have stopped: a call paused in a delay
  // ends only when its delay's end reaches it, and its actor's stop waits
  // for it.
  const bool stopped = WaitForActorsStopped(timeout);
  timerPool_->Stop();
  if (!stopped) {
    // The actors that did not stop are where the stop hangs.
    std::vector<std::string> running;
    {
      ThreadMutexLock lock(actorsMutex_);
      for (const auto& [name, actor] : actors_) {
        running.push_back(name);
      }
    }
    std::sort(running.begin(), running.end());
    std::string names;
    for (const std::string& name : running) {
      names += (names.empty() ? "" : ", ") + name;
    }
    Terminate("Timeout while stopping the actor system. Still running: " + names + ".");
    return;
  }
  dispatchers_.clear();
  factory_.reset();
  std::unordered_map<std::string, ActorRef> droppedActors;
  {
    ThreadMutexLock lock(actorsMutex_);
    droppedActors.swap(actors_);
  }
  std::unordered_map<std::string, std::shared_ptr<Transport>> droppedTransports;
  {
    ThreadMutexLock lock(transportsMutex_);
    droppedTransports.swap(transports_);
  }
}

void ActorSystem::StopTransports() {
  // A transport's Stop may come back here (to resolve an address, say): it
  // runs on a snapshot, outside the lock.
  std::vector<std::shared_ptr<Transport>> snapshot;
  {
    ThreadMutexLock lock(transportsMutex_);
    snapshot.reserve(transports_.size());
    for (const auto& [scheme, transport] : transports_) {
      snapshot.push_back(transport);
    }
  }
  for (const std::shared_ptr<Transport>& transport : snapshot) {
    transport->Stop();
  }
}

void ActorSystem::StopAllActors() {
  if (!HasActors()) {
    return;
  }
  std::vector<ActorRef> snapshot;
  {
    ThreadMutexLock lock(actorsMutex_);
    snapshot.reserve(actors_.size());
    for (const auto& [name, actor] : actors_) {
      snapshot.push_back(actor);
    }
  }
  for (const ActorRef& actor : snapshot) {
    if (actor != nullptr) {
      actor->Tell(std::make_unique<StopMessage>(0), nullptr);
    }
  }
}

void ActorSystem::ProcessDeadLetter(ActorRefWeak target, std::unique_ptr<Message> message) {
  if (IsEnabled(LogLevel::kDebug)) {
    const ActorRef live = target.lock();
    ORVIK_LOG_DEBUG(*this, "Dead letter sent to " << (live ? live->GetUri() : "a deleted actor"));
  }
  if (QueryBase* query = message != nullptr ? message->AsQuery() : nullptr) {
    query->Fail(ORVIK_MAKE_EXCEPTION_PTR(ActorStoppedException()));
  }
}

// On a strand of its own, so that a cancel from ReleaseDelayed never runs
// beside the timer's completion on another timer thread.
struct ActorSystem::DelayedTimer {
  DelayedTimer(boost::asio::io_context& context, std::chrono::milliseconds delay)
      : timer(boost::asio::make_strand(context), delay) {}
  boost::asio::steady_timer timer;
};

void ActorSystem::SendDelayed(int64_t delayMilliseconds, ActorRef target, std::unique_ptr<Message> message) {
  if (delayMilliseconds <= 0) {
    if (target != nullptr) {
      target->Tell(std::move(message), nullptr);
    }
    return;
  }
  auto timer =
      std::make_shared<DelayedTimer>(timerPool_->GetContext(), std::chrono::milliseconds(delayMilliseconds));
  const ActorRefBase* key = target.get();
  {
    // Before the wait, so that even a timer that fires at once finds it.
    ThreadMutexLock lock(delayedMutex_);
    delayed_.emplace(key, timer);
  }
  // The message and the target live in the handler until it runs: the
  // entry goes first, while the target is still held, so that no other actor
  // at the same address can meet it.
  timer->timer.async_wait([this, timer, key, target = std::move(target),
                           message = std::move(message)](const boost::system::error_code& error) mutable {
    {
      ThreadMutexLock lock(delayedMutex_);
      auto [begin, end] = delayed_.equal_range(key);
      for (auto it = begin; it != end; ++it) {
        if (it->second.lock() == timer) {
          delayed_.erase(it);
          break;
        }
      }
    }
    // Aborted only by ReleaseDelayed: the stopped target turns the message
    // into a dead letter, as it would have when the delay ended.
    if ((!error || error == boost::asio::error::operation_aborted) && target != nullptr) {
      target->Tell(std::move(message), nullptr);
    }
  });
}

void ActorSystem::ReleaseDelayed(const ActorRefBase* target) {
  std::vector<std::shared_ptr<DelayedTimer>> timers;
  {
    ThreadMutexLock lock(delayedMutex_);
    auto [begin, end] = delayed_.equal_range(target);
    for (auto it = begin; it != end; ++it) {
      if (auto timer = it->second.lock()) {
        timers.push_back(std::move(timer));
      }
    }
  }
  for (const auto& timer : timers) {
    boost::asio::post(timer->timer.get_executor(), [timer] { timer->timer.cancel(); });
  }
}

void ActorSystem::Terminate(const std::string& reason) {
  std::string text = "Forcefully terminating the process!";
  if (!reason.empty()) {
    text += " Reason: " + reason;
  }
  std::cerr << text << std::endl;
  ORVIK_LOG_FATAL(*this, text);
  // Gives the log time to reach its sinks. The process then ends without
  // running static destructors, which would race with the actors still running.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::_Exit(1);
}

bool ActorSystem::HasActors() {
  ThreadMutexLock lock(actorsMutex_);
  return !actors_.empty();
}

// The waits test the registry in the loop rather than in a predicate: the
// thread-safety analysis sees the lock held here but not inside a lambda.
bool ActorSystem::WaitForActorsStopped(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  ThreadMutexLock lock(actorsMutex_);
  while (!actors_.empty()) {
    if (actorsStopped_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
      return actors_.empty();
    }
  }
  return true;
}

bool ActorSystem::WaitForActorStopped(const ActorRef& actor, std::chrono::seconds timeout) {
  const std::string name = actor->GetUri();
  const auto deadline = std::chrono::system_clock::now() + timeout;
  ThreadMutexLock lock(actorsMutex_);
  while (true) {
    const auto found = actors_.find(name);
    if (found == actors_.end() || found->second == nullptr) {
      return true;
    }
    if (actorsStopped_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
      const auto late = actors_.find(name);
      return late == actors_.end() || late->second == nullptr;
    }
  }
}

Dispatcher* ActorSystem::GetDispatcher() { return dispatchers_.empty() ? nullptr : dispatchers_.front().get(); }

void ActorSystem::OnActorStopped(const std::string& name, const ActorRefBase* actor) {
  ActorRef removed;
  {
    ThreadMutexLock lock(actorsMutex_);
    const auto found = actors_.find(name);
    // Only this very actor: a child whose parent is gone may share its name
    // with a running top-level actor.
    if (found != actors_.end() && (found->second == nullptr || found->second.get() == actor)) {
      removed = std::move(found->second);
      actors_.erase(found);
    }
  }
  actorsStopped_.notify_all();
}
