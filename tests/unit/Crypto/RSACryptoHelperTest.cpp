#include "Crypto/RSACryptoHelper.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "CryptoTestSupport.h"

namespace {

std::string WithoutLineBreaks(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// One key pair for all tests: key generation dominates otherwise.
class RSACryptoHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::unique_ptr<RSACryptoHelper> fresh = CreateRSACryptoHelperWithNewKey(KelsumVersion::V4);
    keys_ = new std::pair<std::string, std::string>(fresh->ExportKeyPair());
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  static std::unique_ptr<RSACryptoHelper> Private(KelsumVersion version) {
    return CreateRSACryptoHelperFromPrivateKey(keys_->second, version);
  }
  static std::unique_ptr<RSACryptoHelper> Public(KelsumVersion version) {
    return CreateRSACryptoHelperFromPublicKey(keys_->first, version);
  }

  static std::pair<std::string, std::string>* keys_;
};

std::pair<std::string, std::string>* RSACryptoHelperTest::keys_ = nullptr;

TEST_F(RSACryptoHelperTest, PaddingFollowsTheKelsumVersion) {
  EXPECT_EQ(RsaEncryptionPaddingFor(KelsumVersion(3)), RsaEncryptionPadding::Pkcs1);
  EXPECT_EQ(RsaEncryptionPaddingFor(KelsumVersion::V4), RsaEncryptionPadding::Pkcs1);
  EXPECT_EQ(RsaEncryptionPaddingFor(KelsumVersion(5)), RsaEncryptionPadding::Oaep);
  EXPECT_EQ(RsaSigningPaddingFor(KelsumVersion::V4), RsaSigningPadding::Pss);
  EXPECT_EQ(Private(KelsumVersion::V4)->GetMaxBytesDecrypted(), 245);
  EXPECT_EQ(Private(KelsumVersion(5))->GetMaxBytesDecrypted(), 214);

  const std::string cipher = Public(KelsumVersion::V4)->Encrypt("old format");
  EXPECT_EQ(Private(KelsumVersion::V4)->Decrypt(cipher), "old format");
  EXPECT_THAT(MessageOf<CryptoException>([&] { Private(KelsumVersion(5))->Decrypt(cipher); }),
              ::testing::StartsWith("RSA_private_decrypt failed: "));
}

TEST_F(RSACryptoHelperTest, EncryptsToBase64LinesOfOneBlock) {
  const auto helper = Private(KelsumVersion::V10);
  const std::string text = helper->Encrypt("a group key");
  EXPECT_EQ(text.size(), 352u);
  EXPECT_EQ(text.substr(72, 2), "\r\n");
  EXPECT_EQ(WithoutLineBreaks(text).size(), 344u);
  EXPECT_EQ(helper->Decrypt(text), "a group key");
  EXPECT_EQ(helper->Decrypt(WithoutLineBreaks(text)), "a group key");
  EXPECT_NE(helper->Encrypt("a group key"), text);

  EXPECT_EQ(MessageOf<CryptoException>([&] { helper->Encrypt(std::string(215, 'x')); }), "Plaintext size too big.");
  // Malformed Base64 decodes to fewer bytes, which do not decrypt.
  EXPECT_THAT(MessageOf<CryptoException>([&] { helper->Decrypt("not*base64"); }),
              ::testing::StartsWith("RSA_private_decrypt failed: "));
}

TEST_F(RSACryptoHelperTest, PublicOnlyObjectsEncryptAndVerifyOnly) {
  const auto publicOnly = Public(KelsumVersion::V10);
  const auto full = Private(KelsumVersion::V10);
  const std::string cipher = publicOnly->Encrypt("to the owner");
  EXPECT_EQ(full->Decrypt(cipher), "to the owner");
  EXPECT_THROW(publicOnly->Decrypt(cipher), InvalidStateException);
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { publicOnly->Sign("proof"); }),
            "RSA crypto initialized only with public key and can only perform "
            "verification");
  EXPECT_THROW(publicOnly->DecryptBlocked(WithoutLineBreaks(cipher)), InvalidStateException);
  const std::string signature = full->Sign("proof");
  EXPECT_TRUE(publicOnly->Verify("proof", signature));
}

TEST_F(RSACryptoHelperTest, SignaturesVerifyOnlyForTheirData) {
  const auto helper = Private(KelsumVersion::V10);
  const std::string signature = helper->Sign("login proof");
  EXPECT_TRUE(helper->Verify("login proof", signature));
  EXPECT_FALSE(helper->Verify("other proof", signature));
  EXPECT_FALSE(helper->Verify("login proof", "bm90IGEgc2lnbmF0dXJl"));
  EXPECT_FALSE(helper->Verify("login proof", "***"));
}

TEST_F(RSACryptoHelperTest, DecryptsBlockedCipherTexts) {
  const auto helper = Private(KelsumVersion::V10);
  const std::string blocks =
      WithoutLineBreaks(helper->Encrypt("first part, ")) + WithoutLineBreaks(helper->Encrypt("second part"));
  ASSERT_EQ(blocks.size(), 688u);
  EXPECT_EQ(helper->DecryptBlocked(blocks), "first part, second part");
  EXPECT_EQ(MessageOf<CryptoException>([&] { helper->DecryptBlocked(blocks.substr(0, 687)); }),
            "Ciphertext size is not aligned on blocks.");
  EXPECT_EQ(helper->DecryptBlocked(""), "");
  std::string damaged = blocks;
  damaged[400] = damaged[400] == 'A' ? 'B' : 'A';
  EXPECT_THAT(MessageOf<CryptoException>([&] { helper->DecryptBlocked(damaged); }),
              ::testing::StartsWith("RSA_private_decrypt failed: "));
}

TEST_F(RSACryptoHelperTest, ExportsKeyPairsProtectedOrNot) {
  const auto helper = Private(KelsumVersion::V10);
  const auto [public_pem, private_pem] = helper->ExportKeyPair();
  EXPECT_EQ(public_pem, keys_->first);
  EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  const SecureString passphrase("user pass phrase");
  const auto [public_again, protected_pem] = helper->ExportKeyPairProtected(passphrase);
  EXPECT_EQ(public_again, public_pem);
  const auto reread = CreateRSACryptoHelperFromProtectedPrivateKey(protected_pem, passphrase, KelsumVersion::V10);
  EXPECT_EQ(reread->Decrypt(helper->Encrypt("same key")), "same key");
  EXPECT_THROW(
      CreateRSACryptoHelperFromProtectedPrivateKey(protected_pem, SecureString("other"), KelsumVersion::V10),
      WrongCredentialsException);
}

}  // namespace
