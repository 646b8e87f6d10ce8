// Two clients of one kelsum sharing through the hub for tests (TLS on
// 127.0.0.1), each access manager owned by a session actor of its own and
// reaching its client's metadata-store actor by awaited calls, as the user
// session does: what one user grants to a group, a member on the other
// client finds merged into its shares once both have synchronised, and loses
// when the grant is revoked.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "ResumableTestSupport.h"
#include "unit/Metadata/HubFsFixture.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace {

using Auth::PrincipalId;
using HubFsTest::kPriority;

PrincipalId Id(uint8_t seed) {
  PrincipalId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed * 16 + i);
  }
  return id;
}

const PrincipalId kAlice = Id(1);
const PrincipalId kBob = Id(2);
const PrincipalId kTeam = Id(3);
const FileId kPlans(20, 1);

// The keys one session holds.
class SessionCryptos final : public Auth::UserCryptoProvider {
 public:
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<PrincipalId>& ids) override {
    Auth::PrincipalCryptoList list;
    for (const PrincipalId& id : ids) {
      for (const auto& [held, crypto] : held_) {
        if (held == id) {
          list.emplace_back(id, crypto);
        }
      }
    }
    return list;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const PrincipalId&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  void Hold(const PrincipalId& id, std::shared_ptr<RSACryptoBase> crypto) {
    held_.emplace_back(id, std::move(crypto));
  }
  Auth::PrincipalCryptoRefs Refs() const {
    Auth::PrincipalCryptoRefs refs;
    for (const auto& [id, crypto] : held_) {
      refs.emplace_back(id, crypto.get());
    }
    return refs;
  }

 private:
  Auth::PrincipalCryptoList held_;
};

// One client: its metadata-store actor with the index registered as the
// metadata services host registers it, and a session actor whose access
// manager awaits that store.
class Client {
 public:
  Client(HubFsTest::TwoClientHub& hub, NodeId node)
      : storeActor_(hub.AddStore(node)),
        session_(hub.MakeActor("Session" + std::to_string(node), resumable_test::BuildResumable())),
        store_(storeActor_, kPriority),
        manager_(cryptos_, store_) {
    CallExternal(kPriority, storeActor_, &MetaStoreIndexControl::RegisterIndex,
                 Auth::AuthIndexBuilder::GetBuilderFunc());
  }

  SessionCryptos& Cryptos() { return cryptos_; }
  void Synchronize() { CallExternal(kPriority, storeActor_, &SynchronizerControl::Synchronize); }

  /// Runs `call` with the manager inside the session actor and returns its
  /// result or throws its exception.
  template <typename Call>
  auto InSession(Call call) -> std::invoke_result_t<Call, Auth::AccessManager&> {
    using Result = std::invoke_result_t<Call, Auth::AccessManager&>;
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    resumable_test::RunIn(session_, [this, call, done](resumable_test::ResumableTestActor&) {
      try {
        if constexpr (std::is_void_v<Result>) {
          call(manager_);
          done->set_value();
        } else {
          done->set_value(call(manager_));
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  ShareAccessList Shares() {
    return InSession(
        [this](Auth::AccessManager& manager) { return Auth::MergePrincipalsAccess(cryptos_.Refs(), manager); });
  }

 private:
  ActorRef storeActor_;
  ActorRef session_;
  SessionCryptos cryptos_;
  AwaitingSnapshotTupleKeyStore store_;
  Auth::AccessManager manager_;
};

class AccessSharingHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const PrincipalId& id : {kAlice, kBob, kTeam}) {
      Keys().emplace_back(id, CreateRSACryptoHelperWithNewKey(KelsumVersion::V11));
    }
  }
  static void TearDownTestSuite() { Keys().clear(); }
  static Auth::PrincipalCryptoList& Keys() {
    static Auth::PrincipalCryptoList keys;
    return keys;
  }
  static std::shared_ptr<RSACryptoBase> Key(const PrincipalId& id) {
    for (const auto& [held, crypto] : Keys()) {
      if (held == id) {
        return crypto;
      }
    }
    return nullptr;
  }

  static ShareAccess Plans(const Permissions& permissions) {
    ShareAccess share;
    share.rootId = kPlans;
    share.name = std::string("Team plans");
    share.access.fwdKey = SecureString("plans-forward-key");
    share.access.bwdKey = SecureString("plans-backward-key");
    share.access.permissions = permissions;
    return share;
  }

  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  HubFsTest::TwoClientHub hub_{true};
};

TEST_F(AccessSharingHubTest, AMemberOnAnotherClientSeesAGroupsShareAndLosesItWhenRevoked) {
  Client alice(hub_, 1);
  alice.Cryptos().Hold(kAlice, Key(kAlice));
  // Alice's session may seal for the team: the principal service gives the
  // public keys of the principals she grants to.
  alice.Cryptos().Hold(kTeam, Key(kTeam));
  Client bob(hub_, 2);
  bob.Cryptos().Hold(kBob, Key(kBob));
  bob.Cryptos().Hold(kTeam, Key(kTeam));

  alice.InSession([](Auth::AccessManager& manager) {
    manager.PutAccessEntry(kTeam, Plans(Permissions{Permission::Read, Permission::Write}), nullptr);
  });
  EXPECT_TRUE(bob.Shares().empty()) << "nothing before the clients synchronise";
  alice.Synchronize();
  bob.Synchronize();

  const ShareAccessList shares = bob.Shares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].rootId, kPlans);
  EXPECT_EQ(shares[0].name, std::optional<std::string>("Team plans"));
  EXPECT_EQ(shares[0].access.fwdKey, SecureString("plans-forward-key"));
  EXPECT_EQ(shares[0].access.bwdKey, std::optional<SecureString>(SecureString("plans-backward-key")));
  EXPECT_EQ(shares[0].access.permissions, (Permissions{Permission::Read, Permission::Write}));
  ASSERT_EQ(shares[0].principals.size(), 1u);
  EXPECT_TRUE(std::equal(kTeam.begin(), kTeam.end(), shares[0].principals[0].principalId.begin()));

  // Every holder of the directory, as the index of Alice's client knows them.
  alice.InSession([](Auth::AccessManager& manager) { manager.UpdateAccessEntries(kPlans, nullptr); });
  alice.Synchronize();
  bob.Synchronize();
  EXPECT_TRUE(bob.Shares().empty());
  EXPECT_TRUE(
      bob.InSession([](Auth::AccessManager& manager) { return manager.GetShareInfo(kPlans); }).principals.empty());
}

}  // namespace
