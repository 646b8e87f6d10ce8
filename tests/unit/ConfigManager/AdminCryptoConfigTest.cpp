#include "ConfigManager/AdminCryptoConfig.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/Tuple/Tuple.h"
#include "Crypto/RSACryptoHelper.h"

namespace {

TEST(AdminCryptoConfigTest, EncryptsAndDecryptsWithANewKey) {
  const std::unique_ptr<AdminCryptoConfig> admin =
      AdminCryptoConfig::CreateWithNewKey(KelsumVersion::V10);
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

}  // namespace
