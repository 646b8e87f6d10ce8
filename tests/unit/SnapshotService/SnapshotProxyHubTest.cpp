// The snapshot proxy against the hub for tests, over TLS on 127.0.0.1: what
// each error status of the hub becomes for the caller, the time-out of a
// request the hub never answers (on a clock the test moves), the hub gone in
// the middle of a request, and answers that do not come from the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/Exceptions.h"
#include "HubClient.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using Status = ServiceBaseProto::ResponseError;
using namespace std::chrono_literals;

constexpr char kKelsum[] = "kelsum-proxy-hub";

/// The proxy with its deadlines on the test's clock.
class ClockedSnapshotProxy final : public SnapshotProxy {
 public:
  ClockedSnapshotProxy(const ActorRef& service, std::shared_ptr<ManualClock> clock)
      : SnapshotProxy(service, nullptr, nullptr), clock_(std::move(clock)) {}

 protected:
  Clock::time_point Now() const override { return clock_->SteadyNow(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

/// The threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

/// A hub, a client system and its snapshot proxy.
class HubPeer {
 public:
  HubPeer(const boost::filesystem::path& directory, std::shared_ptr<ManualClock> clock) {
    TestHub::HubOptions options;
    options.stateDirectory = directory;
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    const ActorRef service = client_->Service("SnapshotService");
    proxy_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "SnapshotProxy",
                                             [service, clock] { return new ClockedSnapshotProxy(service, clock); });
  }
  ~HubPeer() {
    proxy_.reset();
    client_.reset();
    hub_.reset();
  }

  TestHub::Hub& Hub() { return *hub_; }
  void StopHub() { hub_.reset(); }
  TestHub::HubClient& Client() { return *client_; }
  const ActorRef& Proxy() const { return proxy_; }

  SnapshotList List() { return CallExternal(0, proxy_, &SnapshotManagerBase::ListSnapshots); }
  std::future<SnapshotList> StartList() { return MakeExternalCall(0, proxy_, &SnapshotManagerBase::ListSnapshots); }
  /// One time-out check of the proxy, done when this returns; the calls it
  /// failed have been answered by then (their resumption outranks the
  /// next call).
  void CheckTimeout() {
    CallExternal(0, proxy_, &TimeoutMonitor::CheckTimeout);
    CallExternal(0, proxy_, &TimeoutMonitor::CheckTimeout);
  }

 private:
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef proxy_;
};

bool IsReady(std::future<SnapshotList>& call) { return call.wait_for(0s) == std::future_status::ready; }

class SnapshotProxyHubTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(SnapshotProxyHubTest, EveryErrorStatusOfTheHubBecomesItsExceptionWithItsText) {
  using Check = std::function<std::string(const std::function<void()>&)>;
  struct Case {
    Status::Status status;
    std::string expected;
    Check thrown;
  };
  const std::vector<Case> cases = {
      {Status::UNKNOWN, "hub text", [](const auto& a) { return WrappedMessageOf<UnknownException>(a); }},
      {Status::INTERNAL_ERROR, "Proxy error",
       [](const auto& a) { return WrappedMessageOf<InternalErrorException>(a); }},
      {Status::IO_ERROR, "hub text", [](const auto& a) { return WrappedMessageOf<IoException>(a); }},
      {Status::INVALID_KEY, "Invalid key.", [](const auto& a) { return WrappedMessageOf<InvalidKeyException>(a); }},
      {Status::INVALID_ARGUMENT, "hub text",
       [](const auto& a) { return WrappedMessageOf<InvalidArgumentException>(a); }},
      {Status::INVALID_STATE, "hub text",
       [](const auto& a) { return WrappedMessageOf<InvalidStateWithErrorException>(a); }},
      {Status::UNAUTHORIZED, "hub text", [](const auto& a) { return WrappedMessageOf<UnauthorizedException>(a); }},
      {Status::EPOCH_ERROR, "hub text", [](const auto& a) { return WrappedMessageOf<EpochServiceException>(a); }},
  };
  HubPeer peer(dir_.Path(), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(Status::Status_Name(c.status));
    peer.Hub().FailNextRequest(c.status, "hub text");
    EXPECT_EQ(c.thrown([&] { peer.List(); }), c.expected);
  }
  // The proxy is as good as new after every failure.
  EXPECT_NO_THROW(peer.List());
}

TEST_F(SnapshotProxyHubTest, AnUnansweredRequestFailsAtThirtySecondsAndNotBefore) {
  HubPeer peer(dir_.Path(), clock_);
  LogCapture log("SnapshotProxy");
  peer.Hub().SetSilent(true);
  std::future<SnapshotList> call = peer.StartList();
  ASSERT_TRUE(log.WaitFor("Setting up request to "));

  clock_->Advance(30s - 1ms);
  peer.CheckTimeout();
  EXPECT_FALSE(IsReady(call)) << "failed before its deadline";

  clock_->Advance(1ms);
  peer.CheckTimeout();
  ASSERT_TRUE(IsReady(call));
  EXPECT_EQ(WrappedMessageOf<TimeoutException>([&] { call.get(); }),
            "SnapshotProxy: Call to the Orvik Kelsums service timed out.");

  // Nothing of the failed request stays behind.
  peer.Hub().SetSilent(false);
  EXPECT_NO_THROW(peer.List());
}

TEST_F(SnapshotProxyHubTest, TheHubStoppedMidRequestFailsItWithinTheBoundAndLeavesNoThreadBehind) {
  // Everything the process starts once for good (loggers, resolvers, pools)
  // is started by a first round.
  {
    TempDir first;
    HubPeer warmUp(first.Path(), clock_);
    warmUp.List();
  }
  const size_t threadsBefore = ThreadCount();
  {
    HubPeer peer(dir_.Path(), clock_);
    LogCapture log("SnapshotProxy");
    peer.Hub().SetSilent(true);
    std::future<SnapshotList> call = peer.StartList();
    ASSERT_TRUE(log.WaitFor("Setting up request to "));
    peer.StopHub();

    clock_->Advance(30s);
    peer.CheckTimeout();
    ASSERT_TRUE(IsReady(call)) << "the request outlived its bound";
    EXPECT_EQ(WrappedMessageOf<TimeoutException>([&] { call.get(); }),
              "SnapshotProxy: Call to the Orvik Kelsums service timed out.");
  }
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(SnapshotProxyHubTest, AnAnswerWithTheRequestsIdFromAnotherActorOfThePeerIsIgnoredAndLogged) {
  HubPeer peer(dir_.Path(), clock_);
  LogCapture log("SnapshotProxy");
  peer.Hub().SetSilent(true);
  std::future<SnapshotList> call = peer.StartList();
  ASSERT_TRUE(log.WaitFor("Setting up request to "));
  const std::string setUp = log.Matching("Setting up request to ").front();
  const uint64_t id = std::stoull(setUp.substr(setUp.find("reqId=") + 6), nullptr, 16);

  // A request in the proxy's name with the pending id, to an actor the hub
  // does not have: the hub's transport refuses it, and its refusal comes
  // back to the proxy with the pending id from an actor that is not the
  // snapshot service.
  auto forged = std::make_unique<RequestMessage>();
  forged->SetSender(peer.Proxy());
  forged->Envelope().set_request_id(id);
  const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
  forged->Envelope().set_version_major(own.Major());
  forged->Envelope().set_version_minor(own.Minor());
  forged->Envelope().set_version_build(own.Build());
  peer.Client().Service("NoSuchService")->Tell(std::move(forged), nullptr);

  ASSERT_TRUE(log.WaitFor("which is not the service")) << log.Joined();
  EXPECT_EQ(log.Count("NoSuchService"), 1) << log.Joined();
  EXPECT_EQ(log.Count(" with an invalid id "), 0) << "the request was still pending";
  // The request is still the service's to answer: only the stop ends it.
  peer.Client().System().StopActor(peer.Proxy(), test_support::kDeadline);
  ASSERT_TRUE(IsReady(call));
  EXPECT_TRUE(ThrownBy<ActorStoppedException>([&] { call.get(); }).thrown);
}

}  // namespace
