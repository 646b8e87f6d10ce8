// Access-entry values sealed for their principal: nothing of the share shows
// in the stored bytes, the principal's key opens them, another key does not.
#include "FileSystem/Auth/AccessValueCrypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "LogCapture.h"

namespace {

class AccessValueCryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    principal_ = CreateRSACryptoHelperWithNewKey(KelsumVersion::V10).release();
    other_ = CreateRSACryptoHelperWithNewKey(KelsumVersion::V10).release();
  }
  static void TearDownTestSuite() {
    delete principal_;
    delete other_;
    principal_ = other_ = nullptr;
  }
  static RSACryptoHelper* principal_;
  static RSACryptoHelper* other_;
};

RSACryptoHelper* AccessValueCryptoTest::principal_ = nullptr;
RSACryptoHelper* AccessValueCryptoTest::other_ = nullptr;

TEST_F(AccessValueCryptoTest, OnlyThePrincipalsKeyOpensTheValueAndNothingOfItShows) {
  const std::string name = "Quarterly-Reports-Share";
  const SecureString accessKey(std::string(32, 'K').c_str());
  const SecureString secondKey(std::string(32, 'S').c_str());
  const Tuple plain =
      Auth::AccessKvHelper::MakeEntryValue(name, accessKey, Permissions{Permission::Read}, secondKey);
  const Tuple stored = Auth::EncryptAccessValue(*principal_, plain);
  const std::string bytes(stored.Data(), stored.DataSize());
  EXPECT_EQ(bytes.find(name), std::string::npos);
  EXPECT_EQ(bytes.find(std::string(16, 'K')), std::string::npos);
  EXPECT_EQ(bytes.find(std::string(16, 'S')), std::string::npos);

  const Auth::AccessKvHelper helper(16);
  const Tuple key = helper.MakeAccessEntryKey(Auth::PrincipalId{}, FileId(5, 1));
  const Tuple opened = Auth::DecryptEntryValue(key, *principal_, stored);
  EXPECT_EQ(std::string(opened.Data(), opened.DataSize()), std::string(plain.Data(), plain.DataSize()));
  EXPECT_EQ(Auth::AccessKvHelper::ReadEntryName(opened), name);
  EXPECT_EQ(Auth::AccessKvHelper::ReadEntrySecondKey(opened), std::optional<SecureString>(secondKey));

  LogCapture capture("AccessManager");
  EXPECT_THROW((void)Auth::DecryptEntryValue(key, *other_, stored), CryptoException);
  EXPECT_EQ(capture.Count(4, "Failed to decrypt share with key: " + key.ToString()), 1) << capture.Joined();
  EXPECT_EQ(capture.Count(name), 0) << "the share's name stays out of the log";
}

}  // namespace
