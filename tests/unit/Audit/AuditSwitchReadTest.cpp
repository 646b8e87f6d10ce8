// Reading the audit switch from a configuration manager actor, from a plain
// thread and from inside a resumable actor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Audit/Stores/File/Helpers/AuditSwitch.h"
#include "ResumableTestSupport.h"
#include "TargetSettingsManager.h"
#include "TestDeadline.h"

namespace {

using Config::Setting;

class AuditSwitchReadTest : public ::testing::Test {
 protected:
  AuditSwitchReadTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)) {
    config_ = system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager",
                                    [settings = settings_] { return new TargetSettingsManager(settings); });
    auditor_ = system_.CreateActorOf(system_.GetDispatcher(), "Auditor", resumable_test::BuildResumable());
  }
  ~AuditSwitchReadTest() override { system_.Stop(test_support::kDeadline); }

  // On the auditor's stack: one dispatcher thread serves both actors, so a
  // blocking call from there could never be answered.
  bool ReadInsideActor() {
    std::promise<bool> result;
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      try {
        result.set_value(AwaitIsFsEventsAuditEnabled(config_));
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
    std::future<bool> answer = result.get_future();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // A blocking read holds the only thread, which nothing can free: end
      // here with the reason rather than hang.
      std::fprintf(stderr, "The audit switch read blocked the auditor's thread instead of awaiting.\n");
      std::abort();
    }
    return answer.get();
  }

  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  ActorSystem system_;
  ActorRef config_;
  ActorRef auditor_;
};

TEST_F(AuditSwitchReadTest, TheFirstFsEventsOfTheAuditGroupDecides) {
  struct Case {
    Config::SettingList settings;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{Setting("Audit.Other", 1U)}, false},
      {{Setting("Other.FsEvents", 1U)}, false},
      {{Setting("Audit.FsEvents", 0U)}, false},
      {{Setting("Audit.FsEvents", 1U)}, true},
      {{Setting("Audit.FsEvents", 2U)}, true},
      {{Setting("Audit.FsEvents", 0U), Setting("Audit.FsEvents", 1U)}, false},
  };
  for (const Case& c : cases) {
    settings_->Set(c.settings);
    EXPECT_EQ(AwaitIsFsEventsAuditEnabled(config_), c.enabled) << c.settings.size();
    EXPECT_EQ(ReadInsideActor(), c.enabled) << c.settings.size();
  }
  EXPECT_EQ(settings_->Reads(), 2 * static_cast<int>(cases.size()));
}

}  // namespace
