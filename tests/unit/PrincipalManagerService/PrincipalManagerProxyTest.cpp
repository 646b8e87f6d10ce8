// The principal-manager proxy against the hub's "PrincipalManagerService"
// over the real TCP transport with TLS on 127.0.0.1, with session tokens the
// hub issued, and the in-memory mock run through the same table where the
// two behave alike. The proxy's clock is the test's: a time-out comes from
// the proxy's own periodic check, never from a wait of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "HubClient.h"
#include "HubSessions.h"
#include "PrincipalManagerRequest.pb.h"
#include "PrincipalRecords.h"
#include "ServiceTestSupport.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using namespace PrincipalServiceTest;
using Auth::V6::PrincipalManagerProxy;
using Auth::V6::PrincipalManagerProxyMockControl;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr uint8_t kAlice = 1;
constexpr uint8_t kStaff = 40;
constexpr uint8_t kAdmins = 50;

// A proxy whose clock moves 31 s at every reading: each request's deadline
// has passed when the next periodic check reads the clock.
class RushedProxy : public PrincipalManagerProxy {
 public:
  using PrincipalManagerProxy::PrincipalManagerProxy;

 protected:
  Clock::time_point Now() const override { return Clock::time_point(31s * ++readings_); }

 private:
  mutable std::atomic<int64_t> readings_{0};
};

// Calls of the remote principal-manager interface from the test's thread.
class Calls {
 public:
  explicit Calls(ActorRef target) : target_(std::move(target)) {}

  void Create(const PrincipalRecords& records, NodeId node = 7) {
    CallExternal(0, target_, &RemotePrincipalManager::CreatePrincipal, records.Principal(), records.Scram(), node);
  }
  void Update(const PrincipalRecords& records, NodeId node = 7) {
    CallExternal(0, target_, &RemotePrincipalManager::UpdatePrincipal, records.Principal(), records.Scram(), node);
  }
  void Delete(const PrincipalRecords& records, NodeId node = 7) {
    CallExternal(0, target_, &RemotePrincipalManager::DeletePrincipal, ConstTuple(records.principal.key), node);
  }
  void Add(const KeyValue& membership, NodeId node = 7) {
    CallExternal(0, target_, &RemotePrincipalManager::AddMembership, ConstKeyValue(membership.key, membership.value),
                 node);
  }
  void Remove(const KeyValue& membership, NodeId node = 7) {
    CallExternal(0, target_, &RemotePrincipalManager::RemoveMembership, ConstTuple(membership.key), node);
  }
  std::vector<KeyValue> Principals() {
    return CallExternal(0, target_, &RemotePrincipalManager::ListPrincipals,
                        RemotePrincipalManager::ListPrincipalsParams{})
        .records;
  }
  std::vector<KeyValue> Memberships() {
    return CallExternal(0, target_, &RemotePrincipalManager::ListMemberships,
                        RemotePrincipalManager::ListMembershipsParams{})
        .records;
  }
  RemotePrincipalManager::ListLoginItemsResponse LoginItems(uint8_t user = kAlice) {
    RemotePrincipalManager::ListLoginItemsParams params;
    params.principalId = Id(user);
    return CallExternal(0, target_, &RemotePrincipalManager::ListLoginItems, params);
  }
  std::future<RemotePrincipalManager::ListResponse> PrincipalsLater() {
    return MakeExternalCall(0, target_, &RemotePrincipalManager::ListPrincipals,
                            RemotePrincipalManager::ListPrincipalsParams{});
  }

 private:
  ActorRef target_;
};

// A hub, one client connection and, when asked, a proxy on it whose session
// token (the hub's own, or any text) and heartbeat the test controls.
class HubSetup {
 public:
  explicit HubSetup(uint64_t pageSize = 100) : hub_(std::in_place, Options(dir_, pageSize)) {
    client_ = std::make_unique<HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
  }

  static HubOptions Options(const TempDir& dir, uint64_t pageSize) {
    HubOptions options;
    options.stateDirectory = dir.Path();
    options.kelsums = {kKelsum};
    options.principalPageSize = pageSize;
    return options;
  }

  /// A session token of `login` as the hub's "SessionService" issues it.
  std::string SessionToken(const std::string& login) const {
    const TestHub::HubTokens tokens(TestHub::HubTokens::LoadOrMakeKey(dir_.Path().string()));
    const SecureString token = tokens.Issue("session", login);
    return std::string(token.data(), token.size());
  }

  template <typename P = PrincipalManagerProxy>
  ActorRef Proxy(const std::optional<std::string>& token, const std::string& name = "PrincipalManagerProxy") {
    ActorSystem& system = client_->System();
    heartbeat_ = system.CreateActorOf(system.GetDispatcher(), name + "Heartbeat",
                                      [] { return new service_test::HeartbeatSource(); });
    ActorRef session;
    if (token) {
      session = system.CreateActorOf(system.GetDispatcher(), name + "Session",
                                     [t = *token] { return new service_test::SessionSource(t); });
    }
    ActorRef service = client_->Service("PrincipalManagerService");
    return system.CreateActorOf(system.GetDispatcher(), name,
                                [=, hb = heartbeat_] { return new P(service, hb, session); });
  }

  Hub& GetHub() { return *hub_; }
  HubClient& Client() { return *client_; }
  void StopHub() { hub_.reset(); }
  /// A new hub on the same state directory; the client finds it.
  void RestartHub() {
    hub_.reset();
    hub_.emplace(Options(dir_, 100));
    client_->SetHubPort(hub_->Port());
  }

 private:
  TempDir dir_;
  std::optional<Hub> hub_;
  std::unique_ptr<HubClient> client_;
  ActorRef heartbeat_;
};

// ---- One table, two back ends ------------------------------------------------

// The shared table runs against the proxy over the hub (logged in as alice)
// and against the in-memory mock (told alice logs in).
class BothBackendsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "hub") {
      hub_.emplace();
      target_ = hub_->Proxy(hub_->SessionToken("alice"));
    } else {
      system_ =
          std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
      target_ = Auth::V6::CreatePrincipalManagerProxyMock(system_.get());
      CallExternal(0, target_, &PrincipalManagerProxyMockControl::SetLoginName, std::string("alice"));
    }
  }
  void TearDown() override {
    if (system_) {
      Auth::V6::StopPrincipalManagerProxyMock(system_.get(), target_);
      system_->Stop(test_support::kDeadline);
    }
  }

  std::optional<HubSetup> hub_;
  std::unique_ptr<ActorSystem> system_;
  ActorRef target_;
};

TEST_P(BothBackendsTest, ChangesAndListingsBehaveAlike) {
  Calls calls(target_);
  const PrincipalRecords alice = MakePrincipal(kAlice, "alice", PrincipalType::User);
  const PrincipalRecords alice2 = MakePrincipal(kAlice, "alice", PrincipalType::User, 2);
  const PrincipalRecords staff = MakePrincipal(kStaff, "staff", PrincipalType::Group);
  const PrincipalRecords admins = MakePrincipal(kAdmins, "admins", PrincipalType::Group);
  const KeyValue inStaff = MakeMembership(kAlice, kStaff);
  const KeyValue inAdmins = MakeMembership(kAlice, kAdmins);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> principals;
    std::vector<std::string> memberships;
    // What alice's login items hold: her record, then the groups and
    // memberships (paired).
    std::optional<std::string> loginPrincipal;
    std::vector<std::string> loginGroups;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, {}, {}, std::nullopt, {}},
      {"a user with her SCRAM record",
       [&] { calls.Create(alice); },
       Texts({&alice.principal}),
       {},
       Text(alice.principal),
       {}},
      {"two groups, without SCRAM",
       [&] {
         calls.Create(staff, 0);
         calls.Create(admins);
       },
       Texts({&alice.principal, &staff.principal, &admins.principal}),
       {},
       Text(alice.principal),
       {}},
      {"memberships in both",
       [&] {
         calls.Add(inStaff);
         calls.Add(inAdmins, 0);
       },
       Texts({&alice.principal, &staff.principal, &admins.principal}), Texts({&inStaff, &inAdmins}),
       Text(alice.principal), Texts({&staff.principal, &admins.principal})},
      {"her record replaced", [&] { calls.Update(alice2); },
       Texts({&alice2.principal, &staff.principal, &admins.principal}), Texts({&inStaff, &inAdmins}),
       Text(alice2.principal), Texts({&staff.principal, &admins.principal})},
      {"one membership removed", [&] { calls.Remove(inAdmins); },
       Texts({&alice2.principal, &staff.principal, &admins.principal}), Texts({&inStaff}), Text(alice2.principal),
       Texts({&staff.principal})},
      {"a group deleted", [&] { calls.Delete(admins); }, Texts({&alice2.principal, &staff.principal}),
       Texts({&inStaff}), Text(alice2.principal), Texts({&staff.principal})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(Sorted(calls.Principals()), step.principals);
    EXPECT_EQ(Sorted(calls.Memberships()), step.memberships);
    const auto items = calls.LoginItems();
    EXPECT_EQ(items.principal ? std::optional<std::string>(Text(*items.principal)) : std::nullopt,
              step.loginPrincipal);
    EXPECT_EQ(Sorted(items.groups), step.loginGroups);
    ASSERT_EQ(items.groups.size(), items.memberships.size());
    for (size_t i = 0; i < items.groups.size(); ++i) {
      // Paired: membership i names group i.
      EXPECT_EQ(Helper().GetKeyField3(items.memberships[i].key), Helper().GetPrincipalKeyId(items.groups[i].key));
    }
    EXPECT_FALSE(items.secondPrincipal);
    EXPECT_EQ(items.cursor.DataSize(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(HubAndMock, BothBackendsTest, ::testing::Values("hub", "mock"));

// ---- The proxy over the hub --------------------------------------------------

// The message of the E that a listing throws.
template <typename E>
std::function<std::string()> Caught(Calls& calls) {
  return [&calls] { return ThrownBy<E>([&] { calls.Principals(); }).message; };
}

TEST(PrincipalManagerProxyTest, RefusalsReachTheCallerAsUserExceptionsAndChangeNothing) {
  HubSetup setup;
  Calls calls(setup.Proxy(setup.SessionToken("alice")));
  const PrincipalRecords alice = MakePrincipal(kAlice, "alice", PrincipalType::User);
  const PrincipalRecords bob = MakePrincipal(2, "bob", PrincipalType::User);
  const PrincipalRecords sso = MakePrincipal(kStaff, "sso staff", PrincipalType::Group, 1, "azure");
  calls.Create(alice);
  calls.Create(sso);
  const std::vector<std::string> before = Sorted(calls.Principals());

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a principal created twice", [&] { calls.Create(alice); },
       "Expected principal to not exist: " + alice.principal.key.ToString()},
      {"an update of a principal never made", [&] { calls.Update(bob); },
       "Expected principal to exist: " + bob.principal.key.ToString()},
      {"a deletion of a principal never made", [&] { calls.Delete(bob); },
       "Expected principal to exist: " + bob.principal.key.ToString()},
      {"a membership across providers", [&] { calls.Add(MakeMembership(kAlice, kStaff)); },
       "The user and the group have different providers!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown thrown = ThrownBy<UserException>(c.call);
    EXPECT_EQ(thrown.message, c.text);
    EXPECT_EQ(thrown.what.find("InvalidState"), std::string::npos);
    EXPECT_EQ(Sorted(calls.Principals()), before);
    EXPECT_TRUE(calls.Memberships().empty());
  }
}

TEST(PrincipalManagerProxyTest, ListingsPageUntilTheHubReturnsAnEmptyCursor) {
  HubSetup setup(2);
  Calls calls(setup.Proxy(setup.SessionToken("Alice")));
  std::vector<PrincipalRecords> principals;
  principals.push_back(MakePrincipal(kAlice, "alice", PrincipalType::User));
  for (uint8_t g = 0; g < 4; ++g) {
    principals.push_back(
        MakePrincipal(static_cast<uint8_t>(kStaff + 20 * g), "group " + std::to_string(g), PrincipalType::Group));
  }
  std::vector<const KeyValue*> all;
  for (const PrincipalRecords& p : principals) {
    calls.Create(p);
    all.push_back(&p.principal);
  }
  std::vector<KeyValue> memberships;
  for (uint8_t g = 0; g < 3; ++g) {
    memberships.push_back(MakeMembership(kAlice, static_cast<uint8_t>(kStaff + 20 * g)));
    calls.Add(memberships.back());
  }

  struct Case {
    const char* name;
    std::function<size_t()> list;
    size_t records;
    uint64_t requests;
  };
  const std::vector<Case> cases = {
      {"five principals, two a page", [&] { return calls.Principals().size(); }, 5, 3},
      {"three memberships, two a page", [&] { return calls.Memberships().size(); }, 3, 2},
      {"three login items, two a page", [&] { return calls.LoginItems().memberships.size(); }, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = setup.GetHub().RequestCount();
    EXPECT_EQ(c.list(), c.records);
    EXPECT_EQ(setup.GetHub().RequestCount() - before, c.requests);
  }
  EXPECT_EQ(Sorted(calls.Principals()), Texts({all[0], all[1], all[2], all[3], all[4]}));
  // The session names the user (ignoring case); the groups come paired.
  const auto items = calls.LoginItems();
  ASSERT_TRUE(items.principal);
  EXPECT_EQ(Text(*items.principal), Text(principals[0].principal));
  EXPECT_EQ(Sorted(items.groups), Texts({all[1], all[2], all[3]}));
}

TEST(PrincipalManagerProxyTest, LoginItemsNeedASessionAndForeignTokensAreRefused) {
  HubSetup setup;
  Calls admin(setup.Proxy(setup.SessionToken("alice"), "Admin"));
  admin.Create(MakePrincipal(kAlice, "alice", PrincipalType::User));
  // Without a session the hub cannot tell whose items to list.
  Calls anonymous(setup.Proxy(std::nullopt, "Anonymous"));
  EXPECT_FALSE(anonymous.LoginItems().principal);
  EXPECT_EQ(anonymous.Principals().size(), 1u);
  // A token the hub never issued is refused, whatever it says.
  Calls forged(setup.Proxy(std::string("not a token of this hub"), "Forged"));
  EXPECT_EQ(ThrownBy<UnauthorizedException>([&] { forged.Principals(); }).message, "Invalid session");
}

TEST(PrincipalManagerProxyTest, TheHubRefusesIncompleteOrMalformedRequestsWhole) {
  HubSetup setup;
  ActorSystem& system = setup.Client().System();
  auto answers = std::make_shared<service_test::Inbox<service_test::Seen>>();
  const ActorRef collector = system.CreateActorOf(system.GetDispatcher(), "Collector",
                                                  [answers] { return new service_test::Collector(answers); });
  const PrincipalRecords alice = MakePrincipal(kAlice, "alice", PrincipalType::User);
  const std::string key(alice.principal.key.Data(), alice.principal.key.DataSize());
  struct Case {
    const char* name;
    std::function<void(PrincipalManagerRequestMsg&)> fill;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a creation without its principal record",
       [](PrincipalManagerRequestMsg& body) {
         body.set_type(PrincipalManagerRequestMsg::CREATE_PRINCIPAL);
         body.mutable_principal_record();
       },
       "Malformed principal-manager request"},
      {"a record whose key is no tuple",
       [](PrincipalManagerRequestMsg& body) {
         body.set_type(PrincipalManagerRequestMsg::CREATE_PRINCIPAL);
         body.mutable_principal_record()->mutable_principal()->set_key(std::string("\x7f\x01", 2));
       },
       "Malformed tuple in request"},
      {"a request of the one type this client never sends",
       [&](PrincipalManagerRequestMsg& body) {
         body.set_type(PrincipalManagerRequestMsg::GET_PRINCIPAL);
         body.mutable_principal_key()->set_first(key);
       },
       "Unsupported request type"},
  };
  const ActorRef service = setup.Client().Service("PrincipalManagerService");
  uint64_t id = 1;
  for (const Case& c : cases) {
    auto request = std::make_unique<RequestMessage>();
    request->SetSender(collector);
    request->Envelope().set_request_id(id++);
    request->Envelope().set_version_major(CurrentExecutableVersion.version.Major());
    request->Envelope().set_version_minor(CurrentExecutableVersion.version.Minor());
    c.fill(*request->Envelope().MutableExtension(principal_manager_request));
    service->Tell(std::move(request), nullptr);
  }
  ASSERT_TRUE(answers->WaitFor(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const service_test::Seen answer = answers->At(i);
    ASSERT_GE(answer.requestId, 1u);
    ASSERT_LE(answer.requestId, cases.size());
    const Case& c = cases[answer.requestId - 1];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer.status, ServiceBaseProto::ResponseError::INVALID_ARGUMENT);
    EXPECT_NE(answer.text.find(c.text), std::string::npos) << answer.text;
  }
  Calls calls(setup.Proxy(std::nullopt));
  EXPECT_TRUE(calls.Principals().empty());
}

TEST(PrincipalManagerProxyTest, ServiceErrorsBecomeTheirExceptions) {
  HubSetup setup;
  Calls calls(setup.Proxy(setup.SessionToken("alice")));
  using Status = ServiceBaseProto::ResponseError;
  struct Case {
    Status::Status status;
    std::function<std::string()> caught;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Status::INTERNAL_ERROR, Caught<InternalErrorException>(calls), "Proxy error"},
      {Status::IO_ERROR, Caught<IoException>(calls), "the hub's text"},
      {Status::INVALID_KEY, Caught<InvalidKeyException>(calls), "Invalid key."},
      {Status::INVALID_ARGUMENT, Caught<InvalidArgumentException>(calls), "the hub's text"},
      {Status::INVALID_STATE, Caught<UserException>(calls), "the hub's text"},
      {Status::UNAUTHORIZED, Caught<UnauthorizedException>(calls), "the hub's text"},
      {Status::EPOCH_ERROR, Caught<EpochServiceException>(calls), "the hub's text"},
      {Status::UNKNOWN, Caught<UnknownException>(calls), "the hub's text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Status::Status_Name(c.status));
    setup.GetHub().FailNextRequest(c.status, "the hub's text");
    EXPECT_EQ(c.caught(), c.text);
  }
  EXPECT_TRUE(calls.Principals().empty());
}

TEST(PrincipalManagerProxyTest, ALostConnectionFailsCallsAtOnceUntilItIsBack) {
  HubSetup setup;
  const ActorRef proxy = setup.Proxy(setup.SessionToken("alice"));
  Calls calls(proxy);
  calls.Create(MakePrincipal(kAlice, "alice", PrincipalType::User));
  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, false);
  const uint64_t before = setup.GetHub().RequestCount();
  EXPECT_EQ(ThrownBy<TransportException>([&] { calls.Principals(); }).message,
            "Failed to establish connection to the Orvik Kelsums service.");
  EXPECT_EQ(
      ThrownBy<TransportException>([&] { calls.Create(MakePrincipal(2, "bob", PrincipalType::User)); }).message,
      "Failed to establish connection to the Orvik Kelsums service.");
  EXPECT_EQ(setup.GetHub().RequestCount(), before);
  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, true);
  EXPECT_EQ(calls.Principals().size(), 1u);
}

TEST(PrincipalManagerProxyTest, AnUnansweredRequestTimesOutByTheProxysClock) {
  HubSetup setup;
  const ActorRef proxy = setup.Proxy<RushedProxy>(setup.SessionToken("alice"));
  Calls calls(proxy);
  setup.GetHub().SetSilent(true);
  const Thrown thrown = ThrownBy<TimeoutException>([&] { calls.Principals(); });
  EXPECT_EQ(thrown.message, proxy->GetUri() + ": Call to the Orvik Kelsums service timed out.");
  setup.GetHub().SetSilent(false);
  EXPECT_TRUE(calls.Principals().empty());
}

TEST(PrincipalManagerProxyTest, AStoppedProxyFailsItsPendingListing) {
  HubSetup setup;
  const ActorRef proxy = setup.Proxy(setup.SessionToken("alice"));
  Calls calls(proxy);
  setup.GetHub().SetSilent(true);
  auto pending = calls.PrincipalsLater();
  setup.Client().System().StopActor(proxy, test_support::kDeadline);
  EXPECT_TRUE(ThrownBy<ActorStoppedException>([&] { pending.get(); }).thrown);
}

TEST(PrincipalManagerProxyTest, ChangesTheHubAnsweredOutliveItsRestart) {
  HubSetup setup;
  const PrincipalRecords alice = MakePrincipal(kAlice, "alice", PrincipalType::User);
  const PrincipalRecords staff = MakePrincipal(kStaff, "staff", PrincipalType::Group);
  const KeyValue inStaff = MakeMembership(kAlice, kStaff);
  {
    Calls calls(setup.Proxy(std::nullopt, "Before"));
    // Each change is on disk before its answer leaves; a listing writes
    // nothing.
    const auto flushes = [&] { return setup.GetHub().MetaStoreFlushCount(kKelsum); };
    uint64_t before = flushes();
    calls.Create(alice);
    EXPECT_GT(flushes(), before);
    calls.Create(staff);
    before = flushes();
    calls.Add(inStaff);
    EXPECT_GT(flushes(), before);
    before = flushes();
    calls.Principals();
    EXPECT_EQ(flushes(), before);
  }
  setup.RestartHub();
  Calls calls(setup.Proxy(std::nullopt, "After"));
  EXPECT_EQ(Sorted(calls.Principals()), Texts({&alice.principal, &staff.principal}));
  EXPECT_EQ(Sorted(calls.Memberships()), Texts({&inStaff}));
}

TEST(PrincipalManagerProxyTest, AStoppedHubFailsTheCall) {
  auto setup = std::make_unique<HubSetup>();
  const ActorRef proxy = setup->Proxy<RushedProxy>(setup->SessionToken("alice"));
  Calls calls(proxy);
  calls.Create(MakePrincipal(kAlice, "alice", PrincipalType::User));
  setup->StopHub();
  bool failed = false;
  try {
    calls.Principals();
  } catch (const TransportException&) {
    failed = true;
  } catch (const TimeoutException&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

}  // namespace
