#include "Crypto/AESCrypto.h"

#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "CryptoTestSupport.h"

using CryptoTest::FromHex;
using CryptoTest::ToHex;

namespace {

class AESCryptoTest : public ::testing::Test {
 protected:
  AESCryptoTest() : crypto_(std::make_unique<AESCrypto>()) { params_.key = crypto_->GenerateKey(); }

  MemRange Range(const AESEncryptedData& data) const {
    return MemRange(data.data.Data(), data.data.Size());
  }

  std::unique_ptr<AESCryptoBase> crypto_;
  AESCryptoParams params_;
};

TEST_F(AESCryptoTest, RoundTripsThroughTheStoredForm) {
  for (const std::string& plain : {std::string(), std::string("s"), std::string(1000, 'x')}) {
    SCOPED_TRACE(plain.size());
    const AESEncryptedData encrypted = crypto_->Encrypt(plain, params_);
    ASSERT_EQ(encrypted.iv.size(), 12u);
    const std::string stored = JoinIvAndCiphertext(encrypted);
    EXPECT_EQ(stored.size(), 12 + plain.size() + 16);

    const AESEncryptedData split = SplitIvAndCiphertext(stored);
    EXPECT_EQ(split.iv, encrypted.iv);
    EXPECT_EQ(std::string(split.data.Data(), split.data.Size()),
              std::string(encrypted.data.Data(), encrypted.data.Size()));

    AESCryptoParams params{params_.key, split.iv};
    EXPECT_EQ(crypto_->Decrypt(Range(split), params), plain);
    const SecureString secure = crypto_->Decrypt<SecureString>(Range(split), params);
    EXPECT_EQ(std::string(secure.data(), secure.size()), plain);
  }
}

TEST_F(AESCryptoTest, SecureStringPlainTextEncryptsLikeAString) {
  params_.iv = FromHex("00112233445566778899aabb");
  const AESEncryptedData from_string = crypto_->Encrypt(std::string("pass phrase"), params_);
  const AESEncryptedData from_secure = crypto_->Encrypt(SecureString("pass phrase"), params_);
  EXPECT_EQ(from_string.iv, params_.iv);
  EXPECT_EQ(ToHex(std::string(from_string.data.Data(), from_string.data.Size())),
            ToHex(std::string(from_secure.data.Data(), from_secure.data.Size())));
}

TEST_F(AESCryptoTest, DrawsAFreshIvForEveryEncryption) {
  const AESEncryptedData first = crypto_->Encrypt(std::string("same"), params_);
  const AESEncryptedData second = crypto_->Encrypt(std::string("same"), params_);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(JoinIvAndCiphertext(first), JoinIvAndCiphertext(second));
}

TEST_F(AESCryptoTest, WrongKeyTamperingAndTruncationFailInsteadOfDecryptingWrongly) {
  const AESEncryptedData encrypted = crypto_->Encrypt(std::string("a secret value"), params_);
  const std::string data(encrypted.data.Data(), encrypted.data.Size());
  AESCryptoParams right{params_.key, encrypted.iv};
  AESCryptoParams wrong_key{crypto_->GenerateKey(), encrypted.iv};

  EXPECT_THROW_PREFIX(crypto_->Decrypt(MemRange(data.data(), data.size()), wrong_key),
                      CryptoException, "EVP_DecryptFinal_ex failed: ");
  EXPECT_THROW_PREFIX(crypto_->Decrypt<SecureString>(MemRange(data.data(), data.size()), wrong_key),
                      CryptoException, "EVP_DecryptFinal_ex failed: ");
  for (size_t i = 0; i < data.size(); i += 5) {
    std::string tampered = data;
    tampered[i] ^= 0x20;
    EXPECT_THROW_PREFIX(crypto_->Decrypt(MemRange(tampered.data(), tampered.size()), right),
                        CryptoException, "EVP_DecryptFinal_ex failed: ");
  }
  // Cut short: the last bytes are taken as the tag and no longer match.
  EXPECT_THROW_PREFIX(crypto_->Decrypt(MemRange(data.data(), data.size() - 1), right),
                      CryptoException, "EVP_DecryptFinal_ex failed: ");
  EXPECT_THROW_MESSAGE(crypto_->Decrypt(MemRange(data.data(), 15), right), CryptoException,
                       "Invalid encrypted data length");
  EXPECT_THROW_MESSAGE(crypto_->Decrypt<SecureString>(MemRange(data.data(), 0), right),
                       CryptoException, "Invalid encrypted data length");
}

TEST(AESCryptoStoredFormTest, SplitOfTextShorterThanAnIvFails) {
  EXPECT_THROW(SplitIvAndCiphertext(std::string(11, 'x')), std::bad_alloc);
  const AESEncryptedData only_iv = SplitIvAndCiphertext(std::string(12, 'x'));
  EXPECT_EQ(only_iv.iv, std::string(12, 'x'));
  EXPECT_EQ(only_iv.data.Size(), 0u);
}

TEST(AESCryptoKeyedHashTest, IsHmacSha1OfTheLowerCasedText) {
  const AESCrypto crypto;
  // RFC 2202, test case 2.
  const MutableBuffer expected = crypto.KeyedHash("what do ya want for nothing?", "Jefe");
  EXPECT_EQ(ToHex(std::string(expected.Data(), expected.Size())),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const MutableBuffer upper = crypto.KeyedHash("WHAT DO YA Want FOR NOTHING?", "Jefe");
  EXPECT_EQ(std::string(upper.Data(), upper.Size()), std::string(expected.Data(), expected.Size()));
  // Letter case beyond ASCII is folded as well.
  const MutableBuffer lower = crypto.KeyedHash("\xc3\xa9t\xc3\xa9", "k");
  const MutableBuffer mixed = crypto.KeyedHash("\xc3\x89T\xc3\x89", "k");
  EXPECT_EQ(std::string(lower.Data(), lower.Size()), std::string(mixed.Data(), mixed.Size()));
  const MutableBuffer other_key = crypto.KeyedHash("what do ya want for nothing?", "jefe");
  EXPECT_NE(std::string(other_key.Data(), other_key.Size()),
            std::string(expected.Data(), expected.Size()));
  EXPECT_EQ(crypto.KeyedHash("", "").Size(), 20u);
}

}  // namespace
