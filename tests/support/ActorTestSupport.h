// Shared pieces of the actor runtime tests: a dispatcher that the test thread
// drives by hand, an actor built from callables and a plain actor that serves
// method calls.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "Actors/Actor.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/Dispatcher.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "LogCapture.h"

namespace actors_test {

/// Runs hosts only when the test says so, on the test's thread, so that
/// every interleaving is the one the test writes down. Posting is safe from
/// any thread (the timer thread of the actor system posts too).
class ManualDispatcher final : public Dispatcher {
 public:
  ~ManualDispatcher() override {
    MarkStopped();
    std::deque<std::shared_ptr<MessageInvoker>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(ready_);
  }

  void Post(ActorHost& host, ActorHostBase* sender) override {
    std::lock_guard<std::mutex> lock(mutex_);
    senders_.push_back(sender);
    Schedule(host.shared_from_this());
  }
  void ScheduleMailbox(std::shared_ptr<MessageInvoker> host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Schedule(std::move(host));
  }
  Mailbox* CreateMailbox() override { return new PriorityMailbox(); }

  /// Runs one message of the host that has waited longest; false when no
  /// host is ready.
  bool RunOne() {
    std::shared_ptr<MessageInvoker> host;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_.empty()) {
        return false;
      }
      host = std::move(ready_.front());
      ready_.pop_front();
    }
    if (auto message = host->GetMailbox()->Dequeue()) {
      host->Invoke(std::move(message));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Flag(*host).store(0);
    if (host->GetMailbox()->HasMessages()) {
      Schedule(std::move(host));
    }
    return true;
  }

  /// Runs messages until no host is ready; returns how many ran.
  int RunUntilIdle() {
    int count = 0;
    while (RunOne()) {
      ++count;
    }
    return count;
  }

  /// The sender argument of every Post so far.
  std::vector<ActorHostBase*> Senders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }

 private:
  static std::atomic<int32_t>& Flag(MessageInvoker& host) {
    return static_cast<PriorityMailbox*>(host.GetMailbox())->Scheduled();
  }
  void Schedule(std::shared_ptr<MessageInvoker> host) {
    int32_t expected = 0;
    if (Flag(*host).compare_exchange_strong(expected, 1)) {
      ready_.push_back(std::move(host));
    }
  }

  std::mutex mutex_;
  std::deque<std::shared_ptr<MessageInvoker>> ready_;  // guarded by mutex_
  std::vector<ActorHostBase*> senders_;                // guarded by mutex_
};

/// An actor whose hooks are callables (each may be left empty).
class TestActor : public Actor {
 public:
  struct Hooks {
    std::function<void(TestActor&)> onStart;
    std::function<void(TestActor&, std::unique_ptr<Message>)> onReceive;
    std::function<void(TestActor&)> onStop;
  };

  explicit TestActor(Hooks hooks = {}) : hooks_(std::move(hooks)) {}

  void OnStart() override {
    if (hooks_.onStart) {
      hooks_.onStart(*this);
    }
  }
  void OnReceive(std::unique_ptr<Message> message) override {
    if (hooks_.onReceive) {
      hooks_.onReceive(*this, std::move(message));
    }
  }
  void OnStop() override {
    if (hooks_.onStop) {
      hooks_.onStop(*this);
    }
    Actor::OnStop();
  }

 private:
  Hooks hooks_;
};

inline ActorBuilder BuildTestActor(TestActor::Hooks hooks = {}) {
  return [hooks] { return new TestActor(hooks); };
}

/// An ordinary message with a number and a priority.
class NumberMessage final : public Message {
 public:
  explicit NumberMessage(int number, MessagePriority priority = 0) : number(number), priority(priority) {}
  MessagePriority GetPriority() const override { return priority; }
  const int number;
  const MessagePriority priority;
};

inline int NumberOf(const Message& message) {
  const auto* numbered = dynamic_cast<const NumberMessage*>(&message);
  return numbered == nullptr ? -1 : numbered->number;
}

/// The interface the serving actor below offers.
class Calculator {
 public:
  virtual ~Calculator() = default;
  virtual int Add(int a, int b) = 0;
  virtual void Remember(const std::string& text) = 0;
  virtual std::string Recall() = 0;
  virtual void Fail(const std::string& text) = 0;
};

/// A plain actor that serves Calculator queries on its own thread: runs the
/// call and answers the query with the result or the exception.
class CalculatorActor : public Actor, public Calculator {
 public:
  int Add(int a, int b) override { return a + b; }
  void Remember(const std::string& text) override { remembered_ = text; }
  std::string Recall() override { return remembered_; }
  void Fail(const std::string& text) override { ORVIK_THROW(InvalidArgumentException(text), 42); }

  void OnReceive(std::unique_ptr<Message> message) override {
    auto* query = dynamic_cast<QueryBase*>(message.get());
    if (query == nullptr) {
      return;
    }
    try {
      auto* call = dynamic_cast<MethodCall<Calculator>*>(query->GetMessage());
      query->Complete(call->Invoke(this));
    } catch (...) {
      query->Fail(std::current_exception());
    }
  }

 private:
  std::string remembered_;
};

/// An actor system whose only dispatcher is driven by the test thread, so
/// that every interleaving of calls is the one the test writes down. The
/// actors named with Track are stopped at the end of the test.
class ManualActorSystemFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_unique<ManualDispatcher>();
    manual_ = dispatcher.get();
    system_ = std::make_unique<ActorSystem>(std::move(dispatcher));
    manual_->RunUntilIdle();
  }

  void TearDown() override {
    names_.push_back("WorkerPool");
    for (const std::string& name : names_) {
      if (ActorRef actor = system_->GetActorRef(name)) {
        actor->Tell(std::make_unique<StopMessage>(0), nullptr);
      }
    }
    manual_->RunUntilIdle();
    if (system_->HasActors()) {
      // The system would wait for them (and end the process); leave it.
      ADD_FAILURE() << "an actor did not stop; the system would wait for it";
      system_.release();
      return;
    }
    system_.reset();
  }

  /// Stops the actor of that name at the end of the test.
  void Track(const std::string& name) { names_.push_back(name); }

  ManualDispatcher* manual_ = nullptr;
  std::unique_ptr<ActorSystem> system_;
  std::vector<std::string> names_;
};

}  // namespace actors_test
