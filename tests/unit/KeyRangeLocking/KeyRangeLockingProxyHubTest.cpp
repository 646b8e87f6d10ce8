// The key-range locking proxy against the hub for tests over TLS on
// 127.0.0.1, its deadlines on a clock the test moves: a lock that the hub,
// stopped in the middle, never answers fails at its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "HubClient.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockParams;
using KeyRangeLocking::LockRangeParams;
using KeyRangeLocking::LockResult;

constexpr char kKelsum[] = "kelsum-lock-hub";

class ClockedLockingProxy final : public KeyRangeLocking::KeyRangeLockingProxy {
 public:
  ClockedLockingProxy(const ActorRef& service, std::shared_ptr<ManualClock> clock)
      : KeyRangeLockingProxy(service, nullptr), clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

LockParams OneRange() {
  static const std::string start = "a";
  static const std::string end = "b";
  LockRangeParams range;
  range.owner = KeyRangeLocking::LockOwner{1, 1};
  range.lockType = KeyRangeLocking::LockType::ProtectedWrite;
  range.start = MutableBuffer(MemRange(start.data(), start.size()));
  range.end = MutableBuffer(MemRange(end.data(), end.size()));
  LockParams params;
  params.ranges = {range};
  return params;
}

TEST(KeyRangeLockingProxyHubTest, ALockTheHubStopsAnsweringFailsAtThirtySecondsAndNotBefore) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  TestHub::HubOptions options;
  options.stateDirectory = dir.Path();
  options.kelsums = {kKelsum};
  auto hub = std::make_unique<TestHub::Hub>(options);
  TestHub::HubClient client(hub->CaPem(), kKelsum, hub->Port());
  const ActorRef service = client.Service("KeyRangeLockingService");
  const ActorRef proxy =
      client.System().CreateActorOf(client.System().GetDispatcher(), "KeyRangeLockingProxy",
                                    [service, clock] { return new ClockedLockingProxy(service, clock); });
  // One full round trip first: the connection stands.
  EXPECT_NO_THROW(CallExternal(0, proxy, &KeyRangeLockingBase::ListLockedRanges));

  LogCapture log("KeyRangeLockingProxy");
  hub->SetSilent(true);
  std::future<LockResult> lock = MakeExternalCall(0, proxy, &KeyRangeLockingBase::Lock, OneRange());
  ASSERT_TRUE(log.WaitFor("Setting up request to "));
  hub.reset();

  // Each check is followed by a second: the call a check failed has been
  // answered once the second returns.
  const auto check = [&] {
    CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
    CallExternal(0, proxy, &TimeoutMonitor::CheckTimeout);
  };
  clock->Advance(30s - 1ms);
  check();
  EXPECT_NE(lock.wait_for(0s), std::future_status::ready) << "failed before its deadline";
  clock->Advance(1ms);
  check();
  ASSERT_EQ(lock.wait_for(0s), std::future_status::ready) << "the lock outlived its bound";
  EXPECT_EQ(WrappedMessageOf<TimeoutException>([&] { lock.get(); }),
            "KeyRangeLockingProxy: Call to the Orvik Kelsums service timed out.");
  client.System().StopActor(proxy, test_support::kDeadline);
}

}  // namespace
