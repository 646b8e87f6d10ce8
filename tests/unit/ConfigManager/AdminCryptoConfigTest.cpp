#include "ConfigManager/AdminCryptoConfig.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "CallableTestSupport.h"

namespace {

TEST(AdminCryptoConfigTest, EncryptsAndDecryptsWithANewKey) {
  const std::unique_ptr<AdminCryptoConfig> admin = AdminCryptoConfig::CreateWithNewKey(KelsumVersion::V10);
  ASSERT_NE(admin, nullptr);
  const std::string cipher = admin->Encrypt("admin data");
  EXPECT_NE(cipher, "admin data");
  EXPECT_EQ(admin->Decrypt(cipher), "admin data");

  // Longer than one RSA block: several elements, restored exactly.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text += "block " + std::to_string(i) + ";";
  }
  text += std::string("\0\x01\xFF", 3);
  const Tuple encrypted = admin->EncryptToTuple(text);
  EXPECT_GT(encrypted.Size(), 1u);
  EXPECT_EQ(admin->DecryptFromTuple(encrypted), text);
  EXPECT_EQ(admin->EncryptToTuple("").Size(), 0u);
}

TEST(AdminCryptoConfigTest, SharesTheGivenCryptoObject) {
  std::shared_ptr<RSACryptoBase> shared(CreateRSACryptoHelperWithNewKey(KelsumVersion::V10));
  const AdminCryptoConfig admin(shared);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(admin.Decrypt(shared->Encrypt("x")), "x");
}

/// An identity service over a fixed map; fails every call when asked to.
class IdServiceActor : public CallableActor<Auth::IdService> {
 public:
  IdServiceActor(PrincipalCryptoMap cryptos, bool fail) : cryptos_(std::move(cryptos)), fail_(fail) {}
  Auth::LoginEnvironmentData GetLoginEnvironment() const override { return {}; }
  std::shared_ptr<Auth::UserCryptoConfig> GetConfigCrypto() const override {
    ORVIK_THROW(NotImplementedException());
  }
  std::shared_ptr<RSACryptoHelper> GetUserCrypto() const override { ORVIK_THROW(NotImplementedException()); }
  std::shared_ptr<RSACryptoBase> GetAdminGroupCrypto() override { ORVIK_THROW(NotImplementedException()); }
  PrincipalCryptoMap GetPrincipalCryptos() override {
    if (fail_) {
      ORVIK_THROW(InvalidStateException("identity service down"));
    }
    return cryptos_;
  }

 private:
  PrincipalCryptoMap cryptos_;
  bool fail_;
};

class AdminFromIdServiceTest : public callable_test::SystemFixture {
 protected:
  ActorRef MakeIdService(PrincipalCryptoMap cryptos, bool fail = false) {
    return system_.CreateActorOf(system_.GetDispatcher(), "IdService",
                                 [cryptos, fail] { return new IdServiceActor(cryptos, fail); });
  }

  boost::uuids::uuid OtherPrincipal() const {
    boost::uuids::uuid id = AdminCryptoConfig::AdminPrincipalId();
    id.data[15] = 2;
    return id;
  }

  const std::shared_ptr<RSACryptoBase> adminKey_{CreateRSACryptoHelperWithNewKey(KelsumVersion::V10)};
  const std::shared_ptr<RSACryptoBase> otherKey_{CreateRSACryptoHelperWithNewKey(KelsumVersion::V10)};
};

TEST_F(AdminFromIdServiceTest, TakesTheAdministratorsSharedCryptoObject) {
  EXPECT_EQ(AdminCryptoConfig::AdminPrincipalId().data[15], 1);
  const ActorRef service =
      MakeIdService({{AdminCryptoConfig::AdminPrincipalId(), adminKey_}, {OtherPrincipal(), otherKey_}});
  RunInActor([&] {
    const std::unique_ptr<AdminCryptoConfig> first = AdminCryptoConfig::FromIdService(service);
    const std::unique_ptr<AdminCryptoConfig> second = AdminCryptoConfig::FromIdService(service);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The service's map, this test and both configurations: one key object.
    EXPECT_EQ(adminKey_.use_count(), 4);
    EXPECT_EQ(first->Decrypt(adminKey_->Encrypt("for the admin")), "for the admin");
    EXPECT_EQ(adminKey_->Decrypt(second->Encrypt("from the admin")), "from the admin");
  });
}

TEST_F(AdminFromIdServiceTest, AServiceWithoutAnAdministratorGivesNothing) {
  const ActorRef service = MakeIdService({{OtherPrincipal(), otherKey_}});
  RunInActor([&] { EXPECT_EQ(AdminCryptoConfig::FromIdService(service), nullptr); });
}

TEST_F(AdminFromIdServiceTest, TheServicesErrorReachesTheCaller) {
  const ActorRef service = MakeIdService({}, /*fail=*/true);
  RunInActor([&] {
    try {
      AdminCryptoConfig::FromIdService(service);
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWrapper<InvalidStateException>& e) {
      EXPECT_STREQ(e.GetOriginalMessage(), "identity service down");
    }
  });
}

TEST_F(AdminFromIdServiceTest, OutsideAResumableActorTheCallFails) {
  const ActorRef service = MakeIdService({{AdminCryptoConfig::AdminPrincipalId(), adminKey_}});
  try {
    AdminCryptoConfig::FromIdService(service);
    ADD_FAILURE() << "no exception";
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Async/Await call outside the context of a resumable actor.");
  }
}

}  // namespace
