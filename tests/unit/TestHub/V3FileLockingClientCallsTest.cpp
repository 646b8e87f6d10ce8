// What the older-format file-locking client asks of its neighbours, and at
// which priority: the key-range locking service, the metadata store and the
// configuration manager are recording actors here, so that each call's
// priority and arguments can be seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "FileSystem/Locking/V3/FileLockingClient.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "UnservedConfigManager.h"

namespace {

using namespace std::chrono_literals;
using KeyRangeLocking::LockType;

// Texts of the calls the neighbours served, in their order.
class Calls {
 public:
  void Add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  /// The calls once there are `count` of them (a minute is a safety net
  /// only: the answer then has fewer).
  std::vector<std::string> Await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

class Service final : public CallableActor<KeyRangeLocking::KeyRangeLockingBase> {
 public:
  explicit Service(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  KeyRangeLocking::LockResult Lock(const KeyRangeLocking::LockParams& params) override {
    Record("Lock");
    if (params.ranges.size() == 1 && params.ranges[0].lockType == LockType::ProtectedWrite) {
      ORVIK_THROW(InvalidArgumentException("refused by the test"));
    }
    return {params.ranges.size() == 1 && params.ranges[0].lockType != LockType::Exclusive};
  }
  void Unlock(NodeId node) override { Record("Unlock node " + std::to_string(node)); }
  void Unlock(const KeyRangeLocking::LockOwner&) override { Record("Unlock owner"); }
  void UnlockRanges(const std::vector<KeyRangeLocking::UnlockRangeParams>& ranges) override {
    Record("UnlockRanges " + std::to_string(ranges.size()));
  }
  std::vector<KeyRangeLocking::LockRangeParams> ListLockedRanges() override {
    Record("ListLockedRanges");
    return {};
  }
  void RenewLock(NodeId node) override { Record("RenewLock " + std::to_string(node)); }

 private:
  void Record(const std::string& call) { calls_->Add(call + " @" + std::to_string(GetCurrentPriority())); }
  std::shared_ptr<Calls> calls_;
};

Tuple Key(uint8_t kind) {
  Tuple key;
  key.Append(TupleElement(kind));
  key.Append(TupleElement(uint32_t{1}));
  return key;
}

class MetaStore final : public CallableActor<MetaStoreObservable> {
 public:
  explicit MetaStore(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  uint32_t RegisterObserver(const KeyFilter& filter, ActorRef observer, Scope scope) override {
    // Which keys the filter lets through: the two kinds of lock records only.
    std::string passed;
    for (uint8_t kind : {uint8_t{1}, uint8_t{10}, uint8_t{11}, uint8_t{12}}) {
      if (filter(ConstTuple(Key(kind).GetRange()))) {
        passed += " " + std::to_string(kind);
      }
    }
    if (filter(ConstTuple(Tuple().GetRange()))) {
      passed += " empty";
    }
    calls_->Add("RegisterObserver" + passed + (observer ? " observer" : " none") + " scope " +
                std::to_string(static_cast<int>(scope)) + " @" + std::to_string(GetCurrentPriority()));
    return 42;
  }
  void DeregisterObserver(uint32_t) override {}

 private:
  std::shared_ptr<Calls> calls_;
};

class ConfigManager final : public UnservedConfigManager {
 public:
  explicit ConfigManager(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Config::SettingList RegisterObserver(const std::string& observer, const std::string& target) override {
    calls_->Add("Settings " + observer + " " + target + " @" + std::to_string(GetCurrentPriority()));
    return {Config::Setting("FileLockingGC.Timeout", uint32_t{3})};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

class V3FileLockingClientCallsTest : public ::testing::Test {
 protected:
  V3FileLockingClientCallsTest() {
    auto calls = calls_;
    ActorRef service = system_.CreateActorOf(system_.GetDispatcher(), "KeyRangeLockingProxy",
                                             [calls] { return new Service(calls); });
    ActorRef metaStore =
        system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [calls] { return new MetaStore(calls); });
    ActorRef config = system_.CreateActorOf(system_.GetDispatcher(), "ConfigManager",
                                            [calls] { return new ConfigManager(calls); });
    client_ = system_.CreateActorOf(system_.GetDispatcher(), "FileLockingClient",
                                    [=] { return new V3::FileLockingClient(service, metaStore, config, 4); });
  }

  static FileHandle Handle(uint64_t file) {
    FileHandle handle;
    handle.fileId = FileId(Version(1, file));
    handle.handle = 9;
    return handle;
  }

  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef client_;
};

TEST_F(V3FileLockingClientCallsTest, ServiceCallsTakePriorityFiveAndQueriesThePriorityOfTheCallServed) {
  CallExternal(3, client_, &FileLockingControl::Initialize, ActorRef());
  // Three actors serve these: their order among each other is not fixed,
  // except that the node's old locks go first.
  std::vector<std::string> started = calls_->Await(4);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[0], "Unlock node 4 @5");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{
                         "RegisterObserver 10 11 observer scope 0 @3",
                         "RenewLock 4 @5",
                         "Settings V3FileLockingClient FileLockingGC @3",
                         "Unlock node 4 @5",
                     }));

  EXPECT_TRUE(CallExternal(2, client_, &V3::FileLocking::LockFile, Handle(1), LockType::ConcurrentRead, FileId()));
  EXPECT_FALSE(CallExternal(2, client_, &V3::FileLocking::LockFile, Handle(2), LockType::Exclusive, FileId()))
      << "a refusal is an answer";
  EXPECT_THROW(CallExternal(2, client_, &V3::FileLocking::LockFile, Handle(3), LockType::ProtectedWrite, FileId()),
               InvalidArgumentException)
      << "a failed lock is an error";
  CallExternal(2, client_, &V3::FileLocking::ListLocks);
  CallExternal(2, client_, &V3::FileLocking::RenewLock);
  CallExternal(2, client_, &V3::FileLocking::ClearAllLocksForFileHandle, Handle(1), FileId());
  CallExternal(1, client_, &FileLockingControl::Shutdown);
  const std::vector<std::string> calls = calls_->Await(11);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()), (std::vector<std::string>{
                                                                          "Lock @5",
                                                                          "Lock @5",
                                                                          "Lock @5",
                                                                          "ListLockedRanges @2",
                                                                          "RenewLock 4 @5",
                                                                          "UnlockRanges 1 @5",
                                                                          "Unlock node 4 @5",
                                                                      }));
}

}  // namespace
