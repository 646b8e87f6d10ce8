// The user session of kelsums below format 7 as the kelsum client builds it:
// the session actor over a client metadata store that caches what it uses
// (LMDB) and synchronises with the hub for tests, and over one of two
// principal services: the hub's "PrincipalManagerService" through the real
// proxy (TLS on 127.0.0.1, a session token the hub issued for the user who
// logs in), or the in-memory mock of the in-memory kelsum, which every
// client of a test shares. Each test runs its table on both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Semaphore.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "FileSystem/Auth/V6/PrincipalStore.h"
#include "FileSystem/Auth/V6/UserSession/UserSessionActor.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "HubSessions.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "ServiceTestSupport.h"
#include "Session/AuthProxy.h"
#include "Session/ServerSessionActor.h"
#include "Session/SessionProxy.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "TestDeadline.h"

namespace SessionV6Test {

using CacheClientTest::CacheClient;

inline SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }
inline std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

/// One kelsum format on one principal service.
struct Backend {
  KelsumVersion version;
  bool hub;  ///< the hub's service; else the in-memory mock
};

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(info.param.hub ? "Hub" : "Mock") + "V" + std::to_string(info.param.version.Value());
}

/// The process's kelsum format and its key stack, for as long as the hub and
/// its clients live.
struct FormatScopes {
  explicit FormatScopes(KelsumVersion version) : keyStack(MakeKeyStackVersion(version)), kelsum(version) {}
  KvHelpersTest::KeyStackScope keyStack;
  KvHelpersTest::KelsumScope kelsum;
};

/// The keys a reader opens access entries with.
class KeyHolder final : public Auth::UserCryptoProvider {
 public:
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<Auth::PrincipalId>& ids) override {
    Auth::PrincipalCryptoList found;
    for (const Auth::PrincipalId& id : ids) {
      for (const auto& [held, key] : keys_) {
        if (held == id) {
          found.emplace_back(id, key);
        }
      }
    }
    return found;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const Auth::PrincipalId& id) const override {
    for (const auto& [held, key] : keys_) {
      if (held == id) {
        return key;
      }
    }
    return nullptr;
  }
  void Hold(const Auth::PrincipalId& id, std::shared_ptr<RSACryptoBase> key) {
    keys_.emplace_back(id, std::move(key));
  }
  void Hold(const Auth::PrincipalId& id, const ::UserCryptoConfig& config, KelsumVersion version) {
    const auto& crypto = dynamic_cast<const Auth::UserCryptoConfig&>(config);
    keys_.emplace_back(id, CreateRSACryptoHelperFromPrivateKey(crypto.ExportUserKeyPair().second, version));
  }

 private:
  Auth::PrincipalCryptoList keys_;
};

/// Runs a test's reads of access entries inside a call of a reading actor.
class ReadWork {
 public:
  virtual ~ReadWork() = default;
  virtual void With(std::function<void(KeyHolder&, Auth::AccessManager&)> work) = 0;
};

/// Reads access entries on a client through an access manager of its own.
class Reader final : public CallableActor<ReadWork> {
 public:
  explicit Reader(ActorRef store) : store_(std::move(store), 0), manager_(keys_, store_) {}
  void With(std::function<void(KeyHolder&, Auth::AccessManager&)> work) override { work(keys_, manager_); }

 private:
  KeyHolder keys_;
  AwaitingSnapshotTupleKeyStore store_;
  Auth::AccessManager manager_;
};

/// The kelsum's stored procedures on the hub, as a client's session runs
/// them: each call one awaited procedure request through the actor's own
/// proxy to the hub's metadata store.
class HubProcedures final : public CallableActor<MetaStoreBase> {
 public:
  explicit HubProcedures(ActorRef proxy) : proxy_(std::move(proxy)) {}
  MetaStoreProcResult InvokeProc(const ProcParams& params) override {
    return MetaStoreCommon::UnboxProcResult(AwaitCallInCurrentActor(proxy_, &SyncStore::InvokeStageProc, params));
  }

 private:
  ActorRef proxy_;
};

/// Holds a client's next answer of memberships from the principal service.
class HeldAnswers {
 public:
  virtual ~HeldAnswers() = default;
  /// The next ListMemberships parks, once the service has answered, until
  /// Release: an answer on its way while the kelsum changes.
  virtual void HoldMemberships() = 0;
  virtual void Release() = 0;
  virtual int Parked() = 0;
};

/// Passes a client's principal calls on to its service, awaiting each there.
class PrincipalRelay final : public CallableActor<Auth::V6::RemotePrincipalManager, HeldAnswers> {
 public:
  explicit PrincipalRelay(ActorRef service) : service_(std::move(service)) {}

  using Remote = Auth::V6::RemotePrincipalManager;
  void CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override {
    AwaitCallInCurrentActor(service_, &Remote::CreatePrincipal, principal, scram, node);
  }
  void UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram, NodeId node) override {
    AwaitCallInCurrentActor(service_, &Remote::UpdatePrincipal, principal, scram, node);
  }
  void DeletePrincipal(const ConstTuple& key, NodeId node) override {
    AwaitCallInCurrentActor(service_, &Remote::DeletePrincipal, key, node);
  }
  void AddMembership(const ConstKeyValue& membership, NodeId node) override {
    AwaitCallInCurrentActor(service_, &Remote::AddMembership, membership, node);
  }
  void RemoveMembership(const ConstTuple& key, NodeId node) override {
    AwaitCallInCurrentActor(service_, &Remote::RemoveMembership, key, node);
  }
  ListResponse ListPrincipals(const ListPrincipalsParams& params) override {
    return AwaitCallInCurrentActor(service_, &Remote::ListPrincipals, params);
  }
  ListResponse ListMemberships(const ListMembershipsParams& params) override {
    ListResponse answer = AwaitCallInCurrentActor(service_, &Remote::ListMemberships, params);
    if (hold_) {
      hold_ = false;
      ++parked_;
      gate_.Acquire(1);
      --parked_;
    }
    return answer;
  }
  ListLoginItemsResponse ListLoginItems(const ListLoginItemsParams& params) override {
    return AwaitCallInCurrentActor(service_, &Remote::ListLoginItems, params);
  }

  void HoldMemberships() override { hold_ = true; }
  void Release() override { gate_.Release(1); }
  int Parked() override { return parked_; }

 private:
  ActorRef service_;
  bool hold_ = false;
  Semaphore gate_{this, 0};
  int parked_ = 0;
};

/// One client's session: its metadata store, its principal service and the
/// session actor.
struct Side {
  CacheClient* client = nullptr;
  ActorRef principals;
  /// The session actor's name, which is also its logger's.
  std::string name;
  ActorRef session;
};

class SessionV6Fixture : public FormatScopes,
                         public CacheClientTest::CacheClientFixture,
                         public ::testing::WithParamInterface<Backend> {
 protected:
  SessionV6Fixture() : FormatScopes(GetParam().version) {
    if (!GetParam().hub) {
      mock_ = Auth::V6::CreatePrincipalManagerProxyMock(&hubClient_->System());
    }
  }
  ~SessionV6Fixture() override {
    ActorSystem& system = hubClient_->System();
    for (const ActorRef& actor : started_) {
      system.StopActor(actor, test_support::kDeadline);
    }
    if (mock_) {
      Auth::V6::StopPrincipalManagerProxyMock(&system, mock_, test_support::kDeadline);
    }
  }

  KelsumVersion Version() const { return GetParam().version; }

  ActorRef Make(const std::string& name, std::function<Actor*()> factory) {
    ActorSystem& system = hubClient_->System();
    ActorRef actor = system.CreateActorOf(system.GetDispatcher(), name, std::move(factory));
    started_.insert(started_.begin(), actor);
    return actor;
  }

  /// The principal service a client reaches when `login` of identity
  /// provider `provider` (empty: the kelsum's own) logs in there.
  ActorRef PrincipalService(const std::string& login, const std::string& provider = "") {
    if (mock_) {
      CallExternal(0, mock_, &Auth::V6::PrincipalManagerProxyMockControl::SetLoginName, login);
      return mock_;
    }
    const std::string suffix = std::to_string(++started_count_);
    const TestHub::HubTokens tokens(TestHub::HubTokens::LoadOrMakeKey((dir_.Path() / "hub").string()));
    const SecureString issued = tokens.Issue("session", login, provider);
    const std::string token = Plain(issued);
    const ActorRef heartbeat =
        Make("PrincipalHeartbeat" + suffix, [] { return new service_test::HeartbeatSource(); });
    const ActorRef session =
        Make("PrincipalSession" + suffix, [token] { return new service_test::SessionSource(token); });
    const ActorRef service = hubClient_->Service("PrincipalManagerService");
    return Make("PrincipalManagerProxy" + suffix, [service, heartbeat, session] {
      return new Auth::V6::PrincipalManagerProxy(service, heartbeat, session);
    });
  }

  /// A new client (node `node`) whose session works for `login` of
  /// `provider`; `metaStore` replaces the client's store as the session's key
  /// store when given.
  Side StartSide(NodeId node, const std::string& login, ActorRef metaStore = nullptr,
                 ActorRef serverSession = nullptr, const std::string& provider = "") {
    Side side;
    side.client = &AddClient(node);
    CallExternal(0, side.client->actor, &MetaStoreIndexControl::RegisterIndex,
                 Auth::AuthIndexBuilder::GetBuilderFunc());
    side.principals = PrincipalService(login, provider);
    if (relayPrincipals_) {
      const ActorRef service = side.principals;
      side.principals =
          Make("PrincipalRelay" + std::to_string(node), [service] { return new PrincipalRelay(service); });
    }
    Auth::V6::UserSessionActorParams params;
    params.metaStore = metaStore ? metaStore : side.client->actor;
    params.metaStoreServices = side.client->actor;
    params.principalManagerProxy = side.principals;
    params.kelsumVersion = Version();
    params.principalManagerValue = node;
    params.legacyLogin = true;
    params.serverSession = std::move(serverSession);
    const ActorRef service = hubClient_->Service("KeyStoreService");
    const ActorRef proxy = Make("ProcedureProxy" + std::to_string(node),
                                [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
    params.procedures = Make("Procedures" + std::to_string(node), [proxy] { return new HubProcedures(proxy); });
    side.name = "UserSessionActor" + std::to_string(node);
    side.session = Make(side.name, [params] { return new Auth::V6::UserSessionActor(params); });
    return side;
  }

  /// A server session of the client that holds `ssoToken`: the hub refuses
  /// the single-sign-on login, and the session keeps the token it was given.
  ActorRef ServerSessionHolding(const std::string& ssoToken) {
    const std::string suffix = std::to_string(++started_count_);
    const ActorRef sessionService = hubClient_->Service("SessionService");
    const ActorRef authService = hubClient_->Service("AuthService");
    const ActorRef sessionProxy =
        Make("SessionProxy" + suffix, [sessionService] { return CreateSessionProxy(sessionService); });
    const ActorRef authProxy = Make("AuthProxy" + suffix, [authService] { return CreateAuthProxy(authService); });
    const ActorRef session = Make("ServerSession" + suffix, [sessionProxy, authProxy] {
      return new ServerSessionActor(nullptr, CacheClientTest::kKelsum, ActorRefWeak(), sessionProxy, authProxy);
    });
    EXPECT_THROW(CallExternal(0, session, &ServerSessionLogins::SsoLogin,
                              UserTokens{SecureString("id"), SecureString(ssoToken)}),
                 UnauthorizedException);
    return session;
  }

  /// Points the shared mock's login items at `login` (the hub's proxies
  /// carry their user's token).
  void LoggingIn(const std::string& login) {
    if (mock_) {
      CallExternal(0, mock_, &Auth::V6::PrincipalManagerProxyMockControl::SetLoginName, login);
    }
  }

  /// Every principal record the principal service holds: (name, id).
  std::vector<std::pair<std::string, Auth::PrincipalId>> StoredPrincipals(const Side& side) {
    using Remote = Auth::V6::RemotePrincipalManager;
    std::vector<std::pair<std::string, Auth::PrincipalId>> found;
    const Auth::V6::PrincipalKeyValueHelper helper;
    Remote::ListPrincipalsParams params;
    for (;;) {
      const Remote::ListResponse page = CallExternal(0, side.principals, &Remote::ListPrincipals, params);
      for (const Remote::KeyValue& record : page.records) {
        found.emplace_back(helper.GetPrincipalKey(record.value).name, helper.GetPrincipalKeyId(record.key));
      }
      if (page.cursor.DataSize() == 0) {
        return found;
      }
      params.cursor = page.cursor;
    }
  }

  /// How many access entries the client's store holds, read raw.
  size_t AccessEntryCount(CacheClient& client) {
    size_t count = 0;
    On(client, [&] {
      const Auth::KeyRangeBytes range =
          Auth::AccessEntryKeyRange(Auth::KeyFormatForKelsumVersion(Version().Value()));
      auto found = client.store->GetIterator(
          KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
      for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
        ++count;
      }
    });
    return count;
  }

  ActorRef StartReader(CacheClient& client) {
    const ActorRef store = client.actor;
    return Make("Reader" + std::to_string(++started_count_), [store] { return new Reader(store); });
  }
  static void OnReader(const ActorRef& reader, std::function<void(KeyHolder&, Auth::AccessManager&)> work) {
    CallExternal(0, reader, &ReadWork::With, std::move(work));
  }

  /// Stops an actor this fixture started, before the fixture would.
  void Stop(const ActorRef& actor) {
    std::erase(started_, actor);
    hubClient_->System().StopActor(actor, test_support::kDeadline);
  }

  /// A reference to an actor that has stopped: every query to it fails.
  ActorRef StoppedActor() {
    ActorSystem& system = hubClient_->System();
    ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "Stopped" + std::to_string(++started_count_),
                                          [] { return new callable_test::RunnerActor(); });
    system.StopActor(actor, test_support::kDeadline);
    return actor;
  }

 protected:
  /// The sides started from now on reach their principal service through a
  /// PrincipalRelay (side.principals), which the test may have hold answers.
  bool relayPrincipals_ = false;

 private:
  std::shared_ptr<ActorRefBase> mock_;
  std::vector<ActorRef> started_;  // latest first, stopped in that order
  int started_count_ = 0;
};

}  // namespace SessionV6Test
