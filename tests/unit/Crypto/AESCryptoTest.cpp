#include "Crypto/AESCrypto.h"

#include "Crypto/AESCipher.h"
#include "Common/Buffers/Buffer.h"
#include "Common/Buffers/MutableBuffer.h"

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

  MemRange Range(const AESEncryptedData& data) const { return MemRange(data.data.Data(), data.data.Size()); }

  std::unique_ptr<AESCryptoBase> crypto_;
  AESCryptoParams params_;
};

TEST_F(AESCryptoTest, RoundTripsThroughTheStoredForm) {
  for (const std::string& plain : {std::string(), std::string("s"), std::string(1000, 'x')}) {
    SCOPED_TRACE(plain.size());
    const AESEncryptedData encrypted = crypto_->Encrypt(plain, params_);
    ASSERT_EQ(encrypted.iv.size(), 12u);
    const std::string stored = JoinIvAndCiphertext(encrypted);
    EXPECT_EQ(stored.size(), 12 + plain.size());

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
  const AESEncryptedData fromString = crypto_->Encrypt(std::string("pass phrase"), params_);
  const AESEncryptedData fromSecure = crypto_->Encrypt(SecureString("pass phrase"), params_);
  EXPECT_EQ(fromString.iv, params_.iv);
  EXPECT_EQ(ToHex(std::string(fromString.data.Data(), fromString.data.Size())),
            ToHex(std::string(fromSecure.data.Data(), fromSecure.data.Size())));
}

TEST_F(AESCryptoTest, DrawsAFreshIvForEveryEncryption) {
  const AESEncryptedData first = crypto_->Encrypt(std::string("same"), params_);
  const AESEncryptedData second = crypto_->Encrypt(std::string("same"), params_);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(JoinIvAndCiphertext(first), JoinIvAndCiphertext(second));
}

// The stored form is shared with every other client of a kelsum: the IV and
// the GCM cipher text, no tag. So it decrypts without authentication, and a
// wrong key gives other bytes rather than an error.
TEST_F(AESCryptoTest, StoredFormIsGcmCipherTextWithoutTag) {
  params_.iv = FromHex("cafebabefacedbaddecaf888");
  const std::string plain = "a secret value";
  const AESEncryptedData encrypted = crypto_->Encrypt(plain, params_);
  ASSERT_EQ(encrypted.data.Size(), plain.size());

  AESCipher cipher;
  MutableBuffer expected(plain.size());
  cipher.Encrypt(Buffer(plain.data(), plain.size()), &expected, params_.key, params_.iv);
  EXPECT_EQ(std::string(encrypted.data.Data(), encrypted.data.Size()),
            std::string(expected.Data(), expected.Size()));

  AESCryptoParams wrongKey{crypto_->GenerateKey(), params_.iv};
  const std::string garbled = crypto_->Decrypt(Range(encrypted), wrongKey);
  EXPECT_EQ(garbled.size(), plain.size());
  EXPECT_NE(garbled, plain);
  // A prefix of the cipher text decrypts to the prefix of the plain text.
  EXPECT_EQ(crypto_->Decrypt(MemRange(encrypted.data.Data(), 8), params_), plain.substr(0, 8));
}

// Values stored by clients whose generators started their counters at 1
// (IV 01 00 00 00 00 00 00 00 followed by the random part) decrypt as before:
// readers take the IV as stored. The bytes were made by another AES-GCM
// implementation.
TEST_F(AESCryptoTest, ValuesStoredWithCounterStartingAtOneStillDecrypt) {
  const std::string stored = FromHex(
      "01000000000000009a3c5e71"
      "7196c8d2459960ddf6ddc39f89342f810a3eee69b429554cc4734aac3ff763");
  std::string key;
  for (int i = 0; i < 32; ++i) {
    key.push_back(static_cast<char>(i));
  }
  const AESEncryptedData split = SplitIvAndCiphertext(stored);
  const AESCryptoParams params{SecureString(key.data(), key.size()), split.iv};
  EXPECT_EQ(crypto_->Decrypt(Range(split), params), "written by an earlier generator");

  // A value written now carries a fresh counter start and reads back the same way.
  params_.key = SecureString(key.data(), key.size());
  const AESEncryptedData now = crypto_->Encrypt(std::string("written now"), params_);
  EXPECT_NE(now.iv.substr(0, 8), split.iv.substr(0, 8));
  const AESEncryptedData reread = SplitIvAndCiphertext(JoinIvAndCiphertext(now));
  EXPECT_EQ(crypto_->Decrypt(Range(reread), AESCryptoParams{params_.key, reread.iv}), "written now");
}

TEST_F(AESCryptoTest, MalformedKeyOrIvIsRefused) {
  const AESEncryptedData encrypted = crypto_->Encrypt(std::string("value"), params_);
  AESCryptoParams shortIv{params_.key, "short"};
  EXPECT_EQ(MessageOf<CryptoException>([&] { crypto_->Decrypt(Range(encrypted), shortIv); }), "Invalid IV length");
  AESCryptoParams shortKey{SecureString("k"), encrypted.iv};
  EXPECT_EQ(MessageOf<CryptoException>([&] { crypto_->Decrypt<SecureString>(Range(encrypted), shortKey); }),
            "Invalid key length");
}

TEST(AESCryptoStoredFormTest, SplitOfTextShorterThanAnIvFails) {
  EXPECT_THROW(SplitIvAndCiphertext(std::string(11, 'x')), std::bad_alloc);
  const AESEncryptedData onlyIv = SplitIvAndCiphertext(std::string(12, 'x'));
  EXPECT_EQ(onlyIv.iv, std::string(12, 'x'));
  EXPECT_EQ(onlyIv.data.Size(), 0u);
}

TEST(AESCryptoKeyedHashTest, IsHmacSha1OfTheLowerCasedText) {
  const AESCrypto crypto;
  // RFC 2202, test case 2.
  const MutableBuffer expected = crypto.KeyedHash("what do ya want for nothing?", "Jefe");
  EXPECT_EQ(ToHex(std::string(expected.Data(), expected.Size())), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const MutableBuffer upper = crypto.KeyedHash("WHAT DO YA Want FOR NOTHING?", "Jefe");
  EXPECT_EQ(std::string(upper.Data(), upper.Size()), std::string(expected.Data(), expected.Size()));
  // Letter case beyond ASCII is folded as well.
  const MutableBuffer lower = crypto.KeyedHash("\xc3\xa9t\xc3\xa9", "k");
  const MutableBuffer mixed = crypto.KeyedHash("\xc3\x89T\xc3\x89", "k");
  EXPECT_EQ(std::string(lower.Data(), lower.Size()), std::string(mixed.Data(), mixed.Size()));
  const MutableBuffer otherKey = crypto.KeyedHash("what do ya want for nothing?", "jefe");
  EXPECT_NE(std::string(otherKey.Data(), otherKey.Size()), std::string(expected.Data(), expected.Size()));
  EXPECT_EQ(crypto.KeyedHash("", "").Size(), 20u);
}

}  // namespace
