// An actor system over a thread-pool dispatcher of the test's own, for tests
// that hold its workers in long turns or flood its hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "TestDeadline.h"

namespace actors_test {

using ClientDispatcher = ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;

// How long a test waits for what must happen before it calls it lost.
constexpr auto kPatience = test_support::kDeadline;

class DispatcherSystem {
 protected:
  void Start(uint32_t workers, std::chrono::milliseconds slotWatchInterval = ClientDispatcher::kSlotWatchInterval) {
    auto owned = std::make_unique<ClientDispatcher>(workers, slotWatchInterval);
    dispatcher_ = owned.get();
    system_ = std::make_unique<ActorSystem>(std::move(owned));
  }

  // Creates an actor and waits until it runs.
  ActorRef CreateRunning(const std::string& name, TestActor::Hooks hooks) {
    std::promise<void> started;
    auto previous = hooks.onStart;
    hooks.onStart = [&started, previous](TestActor& self) {
      if (previous) {
        previous(self);
      }
      started.set_value();
    };
    ActorRef actor = system_->CreateActorOf(dispatcher_, name, BuildTestActor(hooks));
    EXPECT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
    return actor;
  }

  ClientDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<ActorSystem> system_;
};

}  // namespace actors_test
