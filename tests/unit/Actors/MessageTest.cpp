#include "Actors/Message.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorHost.h"
#include "Actors/CallableActorHostBase.h"
#include "Actors/LocalActorRef.h"
#include "Actors/MessageInvoker.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActorHostBase.h"
#include "ActorTestSupport.h"

namespace {

using actors_test::ManualDispatcher;
using actors_test::NumberMessage;

class FakeResumablePart : public ResumableActorHostBase {
 public:
  FutureMessageRef AwaitAny(std::span<const FutureMessageRef>) override { return nullptr; }
  void AwaitAll(std::span<const FutureMessageRef>) override {}
  void DeliverPromise(std::unique_ptr<Message> promise) override { delivered.push_back(std::move(promise)); }
  std::vector<std::unique_ptr<Message>> delivered;
};

class FakeCallablePart : public CallableActorHostBase {
 public:
  void PerformCancel(std::unique_ptr<Message> cancel) override { cancels.push_back(std::move(cancel)); }
  std::vector<std::unique_ptr<Message>> cancels;
};

// Names the operation each message reached, and keeps the message.
class RecordingInvoker : public MessageInvoker {
 public:
  void Invoke(std::unique_ptr<Message>) override {}
  Mailbox* GetMailbox() override { return nullptr; }
  Dispatcher* GetDispatcher() override { return nullptr; }
  void PerformStart(std::unique_ptr<Message> m) override { Record("PerformStart", std::move(m)); }
  void PerformStop(std::unique_ptr<Message> m) override { Record("PerformStop", std::move(m)); }
  void PerformActorStopped(std::unique_ptr<Message> m) override { Record("PerformActorStopped", std::move(m)); }
  void PerformChildStopped(std::unique_ptr<Message> m) override { Record("PerformChildStopped", std::move(m)); }
  void ProcessMessage(std::unique_ptr<Message> m) override { Record("ProcessMessage", std::move(m)); }
  ResumableActorHostBase* GetResumableHost() override { return resumable; }
  CallableActorHostBase* GetCallableHost() override { return callable; }

  std::string operation;
  std::unique_ptr<Message> kept;
  ResumableActorHostBase* resumable = nullptr;
  CallableActorHostBase* callable = nullptr;

 private:
  void Record(const char* name, std::unique_ptr<Message> message) {
    operation = name;
    kept = std::move(message);
  }
};

TEST(MessageTest, SystemMessagesHaveNoNameAndFixedPriorities) {
  struct Case {
    std::function<std::unique_ptr<Message>()> make;
    MessagePriority priority;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<StartMessage>(); }, 10},
      {[] { return std::make_unique<StopMessage>(10); }, 10},
      {[] { return std::make_unique<StopMessage>(0); }, 0},
      {[] { return std::make_unique<StopMessage>(-5); }, -5},
      {[] { return std::make_unique<ChildStoppedMessage>("child"); }, 0},
      {[] { return std::make_unique<ActorStoppedMessage>(); }, 0},
      {[] { return std::make_unique<NumberMessage>(1); }, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto message = cases[i].make();
    EXPECT_EQ(message->GetName(), "") << i;
    EXPECT_EQ(message->GetPriority(), cases[i].priority) << i;
  }
  EXPECT_EQ(ChildStoppedMessage("A/B").GetChildName(), "A/B");
}

TEST(MessageTest, ResponsePriorityLiftsTheAnswerOfACall) {
  const std::vector<std::pair<int, int>> cases = {{10, 10},  {5, 10},  {0, 5},  {-5, 0}, {3, 5},
                                                  {-128, 5}, {127, 5}, {-4, 5}, {6, 5}};
  for (const auto& [request, response] : cases) {
    EXPECT_EQ(ResponsePriority(static_cast<MessagePriority>(request)), response) << request;
  }
}

TEST(MessageTest, AcceptHandsEachClassToItsOperationAndEmptiesTheOwner) {
  struct Case {
    std::function<std::unique_ptr<Message>()> make;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<StartMessage>(); }, "PerformStart"},
      {[] { return std::make_unique<StopMessage>(0); }, "PerformStop"},
      {[] { return std::make_unique<ChildStoppedMessage>("c"); }, "PerformChildStopped"},
      {[] { return std::make_unique<ActorStoppedMessage>(); }, "PerformActorStopped"},
      {[] { return std::make_unique<NumberMessage>(7); }, "ProcessMessage"},
  };
  for (const Case& test : cases) {
    RecordingInvoker invoker;
    std::unique_ptr<Message> message = test.make();
    Message* raw = message.get();
    raw->Accept(&invoker, message);
    EXPECT_EQ(message, nullptr) << test.operation;
    EXPECT_EQ(invoker.operation, test.operation);
    EXPECT_EQ(invoker.kept.get(), raw) << test.operation;
  }
}

TEST(MessageTest, PromisesAndCancelsReachTheHostParts) {
  FakeResumablePart resumable;
  FakeCallablePart callable;
  RecordingInvoker invoker;
  invoker.resumable = &resumable;
  invoker.callable = &callable;
  auto future = std::make_shared<FutureMessage>();

  std::unique_ptr<Message> promise = std::make_unique<PromiseMessage>(5, future);
  Message* raw = promise.get();
  raw->Accept(&invoker, promise);
  EXPECT_EQ(promise, nullptr);
  ASSERT_EQ(resumable.delivered.size(), 1u);
  EXPECT_EQ(resumable.delivered[0].get(), raw);

  std::unique_ptr<Message> cancel = std::make_unique<CancelMessage>(future);
  raw = cancel.get();
  raw->Accept(&invoker, cancel);
  EXPECT_EQ(cancel, nullptr);
  ASSERT_EQ(callable.cancels.size(), 1u);
  EXPECT_EQ(callable.cancels[0].get(), raw);
  EXPECT_EQ(invoker.operation, "");
}

TEST(MessageTest, PromisesAndCancelsForAPlainHostAreDropped) {
  RecordingInvoker invoker;
  auto future = std::make_shared<FutureMessage>();
  std::unique_ptr<Message> promise = std::make_unique<PromiseMessage>(0, future);
  promise->Accept(&invoker, promise);
  EXPECT_EQ(promise, nullptr);
  std::unique_ptr<Message> cancel = std::make_unique<CancelMessage>(future);
  cancel->Accept(&invoker, cancel);
  EXPECT_EQ(cancel, nullptr);
  EXPECT_EQ(invoker.operation, "");
  EXPECT_EQ(future.use_count(), 1);  // both messages are gone
  EXPECT_FALSE(future->IsReady());
}

class StateHost : public ActorHost {
 public:
  using ActorHost::ActorHost;
  void Force(ActorState state) { SetState(state); }
};

TEST(LocalActorRefTest, ReportsOnlyNamedStates) {
  ManualDispatcher dispatcher;
  auto host = std::make_shared<StateHost>(std::make_unique<Actor>(), &dispatcher, "Stateful", ActorRefWeak());
  LocalActorRef reference(host);
  EXPECT_EQ(reference.GetState(), ActorState::INITIAL);
  const std::vector<std::pair<int, ActorState>> cases = {{0, ActorState::UNDEFINED}, {1, ActorState::INITIAL},
                                                         {2, ActorState::STARTING},  {3, ActorState::RUNNING},
                                                         {4, ActorState::STOPPING},  {5, ActorState::STOPPED},
                                                         {6, ActorState::UNDEFINED}, {200, ActorState::UNDEFINED}};
  for (const auto& [raw, expected] : cases) {
    host->Force(static_cast<ActorState>(raw));
    EXPECT_EQ(reference.GetState(), expected) << raw;
  }
  EXPECT_EQ(ActorStateText(ActorState::STOPPING), "STOPPING");
  EXPECT_EQ(ActorStateText(static_cast<ActorState>(9)), "UNDEFINED");
}

TEST(LocalActorRefTest, TellQueuesInTheHostAndPassesTheSenderOn) {
  ManualDispatcher dispatcher;
  auto host = std::make_shared<ActorHost>(std::make_unique<Actor>(), &dispatcher, "Area/Target", ActorRefWeak());
  auto sender = std::make_shared<ActorHost>(std::make_unique<Actor>(), &dispatcher, "Sender", ActorRefWeak());
  LocalActorRef reference(host);
  EXPECT_EQ(reference.GetUri(), "Area/Target");

  reference.Tell(std::make_unique<NumberMessage>(1), sender.get());
  reference.Tell(std::make_unique<NumberMessage>(2), nullptr);
  EXPECT_TRUE(host->GetMailbox()->HasMessages());
  EXPECT_EQ(dispatcher.Senders(), (std::vector<ActorHostBase*>{sender.get(), nullptr}));
  EXPECT_EQ(actors_test::NumberOf(*host->GetMailbox()->Dequeue()), 1);
  EXPECT_EQ(actors_test::NumberOf(*host->GetMailbox()->Dequeue()), 2);
}

}  // namespace
