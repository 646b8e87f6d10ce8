#include "Crypto/AESCipherUtils.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Crypto/AESCipher.h"
#include "CryptoTestSupport.h"

using CryptoTest::FromHex;
using CryptoTest::Secure;
using CryptoTest::ToHex;

namespace {

const char* const kKek256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kKek192 = "000102030405060708090a0b0c0d0e0f1011121314151617";
const char* const kKeyData = "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f";

// RFC 3394 sections 4.6 and 4.5: 256 bits of key data under 256- and
// 192-bit key-encryption keys.
TEST(AesUnwrapTest, UnwrapsRfc3394Vectors) {
  const SecureString by256 = AESCipherUtils::AesUnwrap(
      Secure(FromHex(kKek256)),
      FromHex("28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"));
  EXPECT_EQ(ToHex(std::string(by256.data(), by256.size())), kKeyData);
  const SecureString by192 = AESCipherUtils::AesUnwrap(
      Secure(FromHex(kKek192)),
      FromHex("08861e000aabfa4479c7191f9dc51cca37c50f16cc14441c6ea4980cfce0f41d9285758c6f74ac6d"));
  EXPECT_EQ(ToHex(std::string(by192.data(), by192.size())), kKeyData);
}

TEST(AesUnwrapTest, RejectsDamagedShortLongAndWrongKekInput) {
  const std::string wrapped =
      FromHex("28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  const SecureString kek = Secure(FromHex(kKek256));
  for (size_t i = 0; i < wrapped.size(); i += 7) {
    std::string damaged = wrapped;
    damaged[i] ^= 0x01;
    EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::AesUnwrap(kek, damaged); }),
                ::testing::StartsWith("AES_unwrap_key failed: "));
  }
  // RFC 3394 section 4.3: a wrapped 128-bit key is not the 32-byte key asked for.
  EXPECT_THAT(MessageOf<CryptoException>([&] {
                AESCipherUtils::AesUnwrap(kek, FromHex("64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7"));
              }),
              ::testing::StartsWith("AES_unwrap_key failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::AesUnwrap(kek, wrapped + std::string(8, '\0')); }),
              ::testing::StartsWith("AES_unwrap_key failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::AesUnwrap(kek, ""); }),
              ::testing::StartsWith("AES_unwrap_key failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::AesUnwrap(Secure(FromHex(kKek192)), wrapped); }),
              ::testing::StartsWith("AES_unwrap_key failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::AesUnwrap(SecureString(20, 'k'), wrapped); }),
              ::testing::StartsWith("AES_set_decrypt_key failed: "));
}

class GcmPayloadTest : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  SecureString key_ = AESCipher::GenerateKey();
};

TEST_P(GcmPayloadTest, RoundTripsAndLaysOutIvCipherTag) {
  const auto [iv_length, tag_length] = GetParam();
  for (const SecureString& plain : {SecureString(), SecureString("x"), SecureString(300, 'p')}) {
    const std::string payload = AESCipherUtils::EncryptGcm256(key_, plain, iv_length, tag_length);
    ASSERT_EQ(payload.size(), iv_length + plain.size() + tag_length);
    EXPECT_EQ(AESCipherUtils::DecryptGcm256(key_, payload, iv_length, tag_length), plain);
  }
}

TEST_P(GcmPayloadTest, AnyFlippedBitFailsAuthentication) {
  // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
  // capture a structured binding.
  const int iv_length = GetParam().first;
  const int tag_length = GetParam().second;
  const std::string payload = AESCipherUtils::EncryptGcm256(key_, SecureString("secret"), iv_length, tag_length);
  for (size_t i = 0; i < payload.size(); ++i) {
    std::string damaged = payload;
    damaged[i] ^= static_cast<char>(1 << (i % 8));
    EXPECT_THAT(
        MessageOf<CryptoException>([&] { AESCipherUtils::DecryptGcm256(key_, damaged, iv_length, tag_length); }),
        ::testing::StartsWith("EVP_DecryptFinal_ex failed: "));
  }
  EXPECT_THAT(MessageOf<CryptoException>(
                  [&] { AESCipherUtils::DecryptGcm256(AESCipher::GenerateKey(), payload, iv_length, tag_length); }),
              ::testing::StartsWith("EVP_DecryptFinal_ex failed: "));
}

INSTANTIATE_TEST_SUITE_P(Lengths, GcmPayloadTest, ::testing::Values(std::make_pair(12, 16), std::make_pair(16, 16)));

TEST(GcmPayloadVectorTest, DecryptsPublishedVector) {
  // Test case 15 of the GCM paper as a payload: IV, cipher text, tag.
  const std::string payload = FromHex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  const SecureString plain = AESCipherUtils::DecryptGcm256(
      Secure(FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")), payload, 12, 16);
  EXPECT_EQ(ToHex(std::string(plain.data(), plain.size())),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
}

TEST(GcmPayloadLengthTest, ChecksPayloadKeyAndLengthArguments) {
  const SecureString key = AESCipher::GenerateKey();
  const std::string emptyPayload = AESCipherUtils::EncryptGcm256(key, SecureString(), 12, 16);
  ASSERT_EQ(emptyPayload.size(), 28u);
  EXPECT_TRUE(AESCipherUtils::DecryptGcm256(key, emptyPayload, 12, 16).empty());
  EXPECT_EQ(
      MessageOf<CryptoException>([&] { AESCipherUtils::DecryptGcm256(key, emptyPayload.substr(0, 27), 12, 16); }),
      "Invalid encrypted data length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { AESCipherUtils::DecryptGcm256(key, "", 0x7fffffff, 0x7fffffff); }),
            "Invalid encrypted data length");

  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { AESCipherUtils::DecryptGcm256(SecureString(16, 'k'), emptyPayload, 12, 16); }),
            "Invalid key length");
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { AESCipherUtils::EncryptGcm256(SecureString(31, 'k'), SecureString("p"), 12, 16); }),
            "Invalid key length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { AESCipherUtils::DecryptGcm256(key, emptyPayload, -1, 16); }),
            "Invalid IV or tag length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { AESCipherUtils::EncryptGcm256(key, SecureString("p"), 12, -16); }),
            "Invalid IV or tag length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { AESCipherUtils::GenerateRandomIV(-1); }), "Invalid IV or tag length");
  // Lengths that GCM itself refuses end in OpenSSL's refusal.
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::EncryptGcm256(key, SecureString("p"), 12, 17); }),
              ::testing::StartsWith("EVP_CIPHER_CTX_ctrl failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::EncryptGcm256(key, SecureString("p"), 0, 16); }),
              ::testing::StartsWith("EVP_CIPHER_CTX_ctrl failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { AESCipherUtils::DecryptGcm256(key, emptyPayload, 12, 0); }),
              ::testing::StartsWith("EVP_CIPHER_CTX_ctrl failed: "));
}

TEST(GenerateRandomIVTest, GivesTheRequestedLength) {
  EXPECT_EQ(AESCipherUtils::GenerateRandomIV(0), "");
  EXPECT_EQ(AESCipherUtils::GenerateRandomIV(12).size(), 12u);
  EXPECT_NE(AESCipherUtils::GenerateRandomIV(16), AESCipherUtils::GenerateRandomIV(16));
}

}  // namespace
