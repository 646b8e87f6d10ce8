// Server discovery: by real DNS (localhost) and through the hub's rendezvous
// service over the real transport, and its schedule, retry and forced
// rediscovery against a rendezvous actor the test scripts.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "HubClient.h"
#include "Rendezvous/RendezvousProxy.h"
#include "Rendezvous/ServerInfoDiscoverer.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ServiceTestSupport.h"

namespace {

using service_test::Inbox;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr int64_t kHour = 3600000;

boost::uuids::uuid KelsumUuid() { return boost::lexical_cast<boost::uuids::uuid>(std::string(kKelsum)); }

RegistrationInfo HubRegistration(std::vector<std::string> endpoints) {
  RegistrationInfo info;
  info.nodeUuid = KelsumUuid();
  info.nodeIndex = 1;
  info.hostName = "hub";
  info.dataEndpoints = std::move(endpoints);
  info.version = ExecutableVersion::SemVer(3, 7, 8299);
  return info;
}

// Answers queries by a script and records every call, in order.
using QueryScript = std::function<RegistrationInfo(const std::string&)>;
class ScriptedRendezvous : public CallableActor<RendezvousBase, RendezvousProxyControl> {
 public:
  ScriptedRendezvous(QueryScript script, std::shared_ptr<Inbox<std::string>> calls)
      : script_(std::move(script)), calls_(std::move(calls)) {}
  void Register(const std::string& name, const RegistrationInfo&) override { calls_->Add("register " + name); }
  void Deregister(const std::string& name) override { calls_->Add("deregister " + name); }
  RegistrationInfo Query(const std::string& name) override {
    calls_->Add("query " + name);
    return script_(name);
  }
  void SetHostAddress(const std::string&) override {}
  void RenewRegistration() override {}
  void RecycleHostAddress() override { calls_->Add("recycle"); }

 private:
  QueryScript script_;
  std::shared_ptr<Inbox<std::string>> calls_;
};

class ServerInfoDiscovererTest : public ::testing::Test {
 protected:
  ServerInfoDiscovererTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    // The client knows nothing of the kelsum's host: discovery must tell it.
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), "unrelated-host", hub_->Port());
  }

  std::string HubAddress() const { return "127.0.0.1:" + std::to_string(hub_->Port()); }
  ActorSystem& System() { return client_->System(); }

  ActorRef HubRendezvous() { return RendezvousHelper::CreateRendezvous(HubAddress(), System()); }

  ActorRef Scripted(QueryScript script) {
    return System().CreateActorOf(System().GetDispatcher(), "RendezvousProxy",
                                  [=, this] { return new ScriptedRendezvous(script, calls_); });
  }

  ActorRef Discoverer(ServerInfoDiscoverer::HubSettings hub, ActorRef rendezvous,
                      ServerInfoDiscoverer::Delays delays = {kHour, kHour, kHour}) {
    TcpTransport* transport = &client_->Transport();
    return System().CreateActorOf(System().GetDispatcher(), "ServerInfoDiscoverer", [=] {
      return new ServerInfoDiscoverer(transport, hub, {rendezvous, "fs", ""}, delays);
    });
  }

  // A call to the kelsum's time-sync service by the hub's UUID as host name:
  // it arrives only when discovery registered the hub's endpoints.
  bool HubReachableByItsUuid() {
    ActorRef service = System().GetActorRef(TestHub::ServiceAddress(kKelsum, "TimeSyncService"));
    ActorRef proxy = System().CreateActorOf(System().GetDispatcher(), "TimeSyncProxy",
                                            [=] { return CreateTimeSyncProxy(service, nullptr, nullptr, 1); });
    return CallExternal(0, proxy, &TimeSyncBase::GetHubTimeInfo).hubTime > 0;
  }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::shared_ptr<Inbox<std::string>> calls_ = std::make_shared<Inbox<std::string>>();
};

TEST_F(ServerInfoDiscovererTest, DnsFindsTheHubAndTheTransportReachesIt) {
  const std::string port = std::to_string(hub_->Port());
  ActorRef discoverer = Discoverer({{"localhost:" + port}, kKelsum}, HubRendezvous());

  const ServerInfo found = CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
  EXPECT_EQ(found.nodeUuid, KelsumUuid()) << "the kelsum id is the hub's identity";
  EXPECT_NE(std::find(found.dataEndpoints.begin(), found.dataEndpoints.end(), "127.0.0.1:" + port),
            found.dataEndpoints.end());
  for (const std::string& endpoint : found.dataEndpoints) {
    EXPECT_TRUE(endpoint.ends_with(":" + port)) << endpoint;
  }
  EXPECT_EQ(CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo).dataEndpoints,
            found.dataEndpoints);
  EXPECT_TRUE(HubReachableByItsUuid());
}

TEST_F(ServerInfoDiscovererTest, WithoutDnsTheHubIsFoundByNameOnTheRendezvousService) {
  ActorRef rendezvous = HubRendezvous();
  CallExternal(0, rendezvous, &RendezvousBase::Register, std::string("fs"), HubRegistration({HubAddress()}));
  ActorRef discoverer = Discoverer({{}, ""}, rendezvous);

  const ServerInfo found = CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
  EXPECT_EQ(found.nodeUuid, KelsumUuid());
  EXPECT_EQ(found.hostName, "hub");
  EXPECT_EQ(found.dataEndpoints, std::vector<std::string>{HubAddress()});
  EXPECT_EQ(found.version, ExecutableVersion::SemVer(3, 7, 8299));
  EXPECT_TRUE(HubReachableByItsUuid());
}

TEST_F(ServerInfoDiscovererTest, AFailedDnsLookupFallsBackToTheDomainsRegistration) {
  // Two colons: the resolver refuses the text, so the registration published
  // under the domain (the text before the first colon) is awaited instead.
  ActorRef rendezvous = HubRendezvous();
  CallExternal(0, rendezvous, &RendezvousBase::Register, std::string("hub.invalid"),
               HubRegistration({HubAddress()}));
  ActorRef discoverer = Discoverer({{"hub.invalid:1:2"}, kKelsum}, rendezvous);

  const ServerInfo found = CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
  EXPECT_EQ(found.nodeUuid, KelsumUuid());
  EXPECT_EQ(found.dataEndpoints, std::vector<std::string>{HubAddress()});
  EXPECT_TRUE(HubReachableByItsUuid());
}

TEST_F(ServerInfoDiscovererTest, NoRegistrationFailsAndLeavesTheCacheAlone) {
  ActorRef discoverer = Discoverer({{}, ""}, HubRendezvous());
  try {
    CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
    FAIL() << "nothing is registered under the name";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "There is currently no active Kelsum registered by this name.");
  }
  EXPECT_TRUE(IsEmptyRegistration(CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo)));
}

TEST_F(ServerInfoDiscovererTest, AFailedScheduledDiscoveryRecyclesAndRetriesAfterTheShortDelay) {
  auto failuresLeft = std::make_shared<int>(1);
  ActorRef rendezvous = Scripted([failuresLeft](const std::string&) {
    if ((*failuresLeft)-- > 0) {
      ORVIK_THROW(TransportException("service unreachable"));
    }
    return HubRegistration({"127.0.0.1:1"});
  });
  // Only the delay after a failure is short: a second query proves it was used.
  Discoverer({{}, ""}, rendezvous, {1, kHour, 1});
  ASSERT_TRUE(calls_->WaitFor(3));
  EXPECT_EQ(calls_->At(0), "query fs");
  EXPECT_EQ(calls_->At(1), "recycle") << "the service's address is resolved anew first";
  EXPECT_EQ(calls_->At(2), "query fs");
}

TEST_F(ServerInfoDiscovererTest, TheForceServerRediscoveryPointMakesTheCacheFresh) {
  ActorRef discoverer =
      Discoverer({{}, ""}, Scripted([](const std::string&) { return HubRegistration({"127.0.0.1:1"}); }));
  EXPECT_TRUE(IsEmptyRegistration(CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo)));
  EXPECT_EQ(calls_->Size(), 0u);

  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  control->SetCondition(ServerInfoDiscoverer::kForceRediscoveryPoint, 1);
  EXPECT_EQ(CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo).nodeUuid, KelsumUuid());
  EXPECT_EQ(calls_->Size(), 1u);
  EXPECT_EQ(CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo).nodeUuid, KelsumUuid());
  EXPECT_EQ(calls_->Size(), 1u) << "the point fired once";
  control->ResetCondition(ServerInfoDiscoverer::kForceRediscoveryPoint);
}

TEST_F(ServerInfoDiscovererTest, AChangedHubIdentityEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto answered = std::make_shared<std::atomic<int>>(0);
  ActorRef discoverer = Discoverer({{}, ""}, Scripted([answered](const std::string&) {
                                     RegistrationInfo info = HubRegistration({"127.0.0.1:1"});
                                     info.nodeUuid.data[15] = static_cast<uint8_t>((*answered)++);
                                     return info;
                                   }));
  EXPECT_EXIT(
      {
        CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
        const ServerInfo second = CallExternal(0, discoverer, &ServerInfoDiscovererBase::DiscoverServerInfo);
        // The new hub is still returned, and the termination request's signal
        // was sent before: the child dies of it while it waits for a signal.
        // Without it the alarm ends the child with SIGALRM, or it exits
        // normally, and the test fails.
        if (second.nodeUuid.data[15] == 1) {
          alarm(10);
          pause();
        }
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ServerInfoDiscovererTest, TheHubsVersionFollowsTheConnection) {
  auto answer = std::make_shared<std::function<Tuple()>>();
  ActorRef discoverer =
      Discoverer({{}, ""}, Scripted([](const std::string&) { return HubRegistration({"127.0.0.1:1"}); }));
  const std::function<Tuple()> accessor = [answer] { return (*answer)(); };
  *answer = [] { return ServerVersionInfo(KeyStackVersion{2}, ExecutableVersion::SemVer(2, 3, 400)).ToTuple(); };
  CallExternal(0, discoverer, &ServerInfoDiscovererBase::SetRemoteVersionAccessor, accessor);
  ServerInfo cached = CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo);
  EXPECT_EQ(cached.executableVersion, ExecutableVersion::SemVer(3, 7, 8299))
      << "not connected: the version from discovery stands in";

  CallExternal(0, discoverer, &HeartbeatObserver::OnHeartbeat, true);
  cached = CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo);
  EXPECT_EQ(cached.keyStackVersion, 2);
  EXPECT_EQ(cached.executableVersion, ExecutableVersion::SemVer(2, 3, 400));

  *answer = []() -> Tuple { ORVIK_THROW(TransportException("offline")); };
  CallExternal(0, discoverer, &HeartbeatObserver::OnHeartbeat, true);
  CallExternal(0, discoverer, &HeartbeatObserver::OnHeartbeat, false);
  cached = CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo);
  EXPECT_EQ(cached.keyStackVersion, 2) << "a lost hub never clears the pair";
  EXPECT_EQ(cached.executableVersion, ExecutableVersion::SemVer(2, 3, 400));

  *answer = [] { return ServerVersionInfo(KeyStackVersion{3}, UnknownSemVer).ToTuple(); };
  CallExternal(0, discoverer, &HeartbeatObserver::OnHeartbeat, true);
  cached = CallExternal(0, discoverer, &ServerInfoDiscovererBase::GetCachedServerInfo);
  EXPECT_EQ(cached.keyStackVersion, 3);
  EXPECT_EQ(cached.executableVersion, ExecutableVersion::SemVer(3, 7, 8299)) << "0.0.0 reads as discovery's";
}

}  // namespace
