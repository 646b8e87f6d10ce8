// The time-sync actor with the real proxy and service in one actor system;
// the service's clock counts its answers, so each value names its Sync.
#include "Service/TimeSyncService/TimeSyncActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Service/TimeSyncService/TimeSyncService.h"

namespace {

using namespace std::chrono_literals;

// How many requests the service has seen; a test can wait for a count.
class RequestCount {
 public:
  int Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
    return ++count_;
  }
  int load() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Answers 1000, 2000, ... and fails the requests whose number the test
// lists (counting from 1).
class CountingClockService : public TimeSyncService {
 public:
  CountingClockService(std::vector<int> failing, std::shared_ptr<RequestCount> requests)
      : TimeSyncService(KeyStackUnknown), failing_(std::move(failing)), requests_(std::move(requests)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const int number = requests_->Add();
    for (int failing : failing_) {
      if (failing == number) {
        ORVIK_THROW(IoException("the hub's clock is unwell"));
      }
    }
    TimeSyncService::HandleRequest(std::move(request));
  }

  int64_t Now() override { return 1000 * requests_->load(); }

 private:
  std::vector<int> failing_;
  std::shared_ptr<RequestCount> requests_;
};

// The values one observer received, in order.
class Recorder {
 public:
  explicit Recorder(std::string name, std::vector<std::string>* journal = nullptr,
                    std::mutex* journalMutex = nullptr)
      : name_(std::move(name)), journal_(journal), journalMutex_(journalMutex) {}

  void TimeSync(const HubTimeInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(info.hubTime);
    if (journal_ != nullptr) {
      std::lock_guard<std::mutex> journalLock(*journalMutex_);
      journal_->push_back(name_ + "@" + std::to_string(info.hubTime));
    }
  }
  std::vector<int64_t> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* journalMutex_;
  std::mutex mutex_;
  std::vector<int64_t> values_;
};

HubTimeHandler HandlerOf(Recorder& recorder) {
  return std::make_shared<ExternalMethodEventHandler<Recorder, const HubTimeInfo&>>(&recorder, &Recorder::TimeSync);
}

class TimeSyncActorTest : public ::testing::Test {
 protected:
  TimeSyncActorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {}

  ActorRef Start(std::vector<int> failing, uint64_t periodSeconds = 3600) {
    ActorRef service = system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncService",
                                             [=, this] { return new CountingClockService(failing, requests_); });
    ActorRef proxy = system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncProxy",
                                           [service] { return CreateTimeSyncProxy(service, nullptr, nullptr, 1); });
    return system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncActor",
                                 [=] { return new TimeSyncActor(proxy, periodSeconds); });
  }

  // Observers are plain objects the actor calls on its own thread: they must
  // outlive the actor system, whose pending Syncs may still deliver.
  Recorder& NewRecorder(const std::string& name, std::vector<std::string>* journal = nullptr,
                        std::mutex* journalMutex = nullptr) {
    return recorders_.emplace_back(name, journal, journalMutex);
  }

  std::deque<Recorder> recorders_;
  std::vector<std::string> journal_;
  std::mutex journalMutex_;
  ActorSystem system_;
  std::shared_ptr<RequestCount> requests_ = std::make_shared<RequestCount>();
};

TEST_F(TimeSyncActorTest, ObserversGetTheLastValueAtRegistrationAndEveryNewOneInOrder) {
  ActorRef actor = Start({});
  Recorder& a = NewRecorder("A", &journal_, &journalMutex_);
  Recorder& b = NewRecorder("B", &journal_, &journalMutex_);
  CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(a));
  EXPECT_EQ(a.Values(), (std::vector<int64_t>{1000})) << "the start's Sync";
  CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(b));
  CallExternal(0, actor, &TimeSyncActorBase::Sync);
  EXPECT_EQ(a.Values(), (std::vector<int64_t>{1000, 1000, 2000}));
  EXPECT_EQ(b.Values(), (std::vector<int64_t>{1000, 2000}));
  EXPECT_EQ(journal_, (std::vector<std::string>{"A@1000", "A@1000", "B@1000", "A@2000", "B@2000"}));
}

TEST_F(TimeSyncActorTest, AnEqualHandlerIsOneEntryAndAnEqualOneDeregistersIt) {
  ActorRef actor = Start({});
  Recorder& a = NewRecorder("A");
  CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(a));
  CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(a));
  EXPECT_EQ(a.Values(), (std::vector<int64_t>{1000, 1000})) << "delivered again, registered once";
  CallExternal(0, actor, &TimeSyncActorBase::Sync);
  EXPECT_EQ(a.Values().size(), 3u);

  Recorder& stranger = NewRecorder("S");
  CallExternal(0, actor, &TimeSyncActorBase::DeregisterObserver, HandlerOf(stranger));
  CallExternal(0, actor, &TimeSyncActorBase::DeregisterObserver, HandlerOf(a));
  CallExternal(0, actor, &TimeSyncActorBase::Sync);
  EXPECT_EQ(a.Values().size(), 3u) << "no longer registered";
}

TEST_F(TimeSyncActorTest, AFailedSyncKeepsTheLastValueAndIsRetriedAPeriodLater) {
  // Request 2 fails; with a one-second period the retry comes by itself.
  ActorRef actor = Start({2}, 1);
  Recorder& a = NewRecorder("A");
  EXPECT_THROW(CallExternal(0, actor, &TimeSyncActorBase::Sync), IoException);
  CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(a));
  EXPECT_EQ(a.Values(), (std::vector<int64_t>{1000})) << "the value before the failure";
  // The Syncs scheduled by the start's and by the failed one arrive by
  // themselves one period later.
  EXPECT_TRUE(requests_->WaitFor(4));
}

TEST_F(TimeSyncActorTest, AFailedFirstSyncLeavesTheActorStopped) {
  ActorRef actor = Start({1});
  Recorder& a = NewRecorder("A");
  EXPECT_THROW(CallExternal(0, actor, &TimeSyncActorBase::RegisterObserver, HandlerOf(a)), ActorStoppedException);
  EXPECT_TRUE(a.Values().empty());
}

}  // namespace
