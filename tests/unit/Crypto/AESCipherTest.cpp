#include "Crypto/AESCipher.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Crypto/IVGenerator.h"
#include "CryptoTestSupport.h"

using CryptoTest::FromHex;
using CryptoTest::Secure;
using CryptoTest::ToHex;

namespace {

// Test cases 13 to 15 of the GCM paper (McGrew and Viega), which NIST
// publishes with the mode: AES-256, 96-bit IV, no additional data.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  const char* tag;
};
void PrintTo(const GcmVector& c, std::ostream* os) { *os << c.name; }

const GcmVector kVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class AESCipherVectorTest : public ::testing::TestWithParam<GcmVector> {};

TEST_P(AESCipherVectorTest, EncryptsAndDecryptsPublishedVector) {
  const GcmVector& v = GetParam();
  const AESCipher cipher;
  const SecureString key = Secure(FromHex(v.key));
  const std::string iv = FromHex(v.iv);
  const std::string plain = FromHex(v.plain);

  MutableBuffer encrypted(plain.size());
  const std::string tag = cipher.Encrypt(Buffer(plain.data(), plain.size()), &encrypted, key, iv);
  EXPECT_EQ(ToHex(std::string(encrypted.Data(), encrypted.Size())), v.cipher);
  EXPECT_EQ(ToHex(tag), v.tag);

  MutableBuffer decrypted(plain.size());
  cipher.Decrypt(encrypted, &decrypted, key, iv, tag);
  EXPECT_EQ(std::string(decrypted.Data(), decrypted.Size()), plain);
}

INSTANTIATE_TEST_SUITE_P(NistGcm, AESCipherVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

class AESCipherTest : public ::testing::Test {
 protected:
  AESCipherTest() : key_(AESCipher::GenerateKey()), iv_(FromHex("0102030405060708090a0b0c")) {
    for (int i = 0; i < 100; ++i) {
      plain_.push_back(static_cast<char>('a' + i % 26));
    }
  }

  // Encrypts plain_ and returns the cipher text; the tag goes to tag_.
  std::string Encrypt() {
    MutableBuffer out(plain_.size());
    tag_ = cipher_.Encrypt(Buffer(plain_.data(), plain_.size()), &out, key_, iv_);
    return std::string(out.Data(), out.Size());
  }

  AESCipher cipher_;
  SecureString key_;
  std::string iv_;
  std::string plain_;
  std::string tag_;
};

TEST_F(AESCipherTest, CipherBufferSizeIsChecked) {
  MutableBuffer shortBuffer(plain_.size() - 1);
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { cipher_.Encrypt(Buffer(plain_.data(), plain_.size()), &shortBuffer, key_, iv_); }),
            "ctext buffer is too small");

  // A larger buffer keeps its extra bytes.
  MutableBuffer larger(plain_.size() + 8);
  larger.Fill('#');
  cipher_.Encrypt(Buffer(plain_.data(), plain_.size()), &larger, key_, iv_);
  EXPECT_EQ(std::string(larger.Data() + plain_.size(), 8), std::string(8, '#'));
  EXPECT_EQ(std::string(larger.Data(), plain_.size()), Encrypt());
}

TEST_F(AESCipherTest, PlainBufferSizeIsChecked) {
  const std::string encrypted = Encrypt();
  MutableBuffer shortBuffer(encrypted.size() - 1);
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { cipher_.Decrypt(Buffer(encrypted.data(), encrypted.size()), &shortBuffer, key_, iv_, tag_); }),
            "ptext buffer is too small");
}

// Everything that makes the tag disagree with the data must fail, and the
// bytes written so far must not look like plain text.
TEST_F(AESCipherTest, RejectsEveryMismatchAndWipesOutput) {
  const std::string encrypted = Encrypt();
  struct Case {
    const char* name;
    std::string cipher;
    SecureString key;
    std::string iv;
    std::string tag;
  };
  std::string flippedCipher = encrypted;
  flippedCipher[17] ^= 0x04;
  std::string flippedTag = tag_;
  flippedTag[15] ^= 0x01;
  std::string flippedIv = iv_;
  flippedIv[0] ^= 0x80;
  SecureString otherKey = key_;
  otherKey[31] ^= 0x01;
  const Case cases[] = {
      {"flipped cipher bit", flippedCipher, key_, iv_, tag_},
      {"flipped tag bit", encrypted, key_, iv_, flippedTag},
      {"flipped iv bit", encrypted, key_, flippedIv, tag_},
      {"other key", encrypted, otherKey, iv_, tag_},
      {"zero tag", encrypted, key_, iv_, std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutableBuffer out(c.cipher.size());
    out.Fill('#');
    EXPECT_THAT(MessageOf<CryptoException>(
                    [&] { cipher_.Decrypt(Buffer(c.cipher.data(), c.cipher.size()), &out, c.key, c.iv, c.tag); }),
                ::testing::StartsWith("EVP_DecryptFinal_ex failed: error:"));
    EXPECT_EQ(std::string(out.Data(), out.Size()), std::string(c.cipher.size(), '\0'));
  }
}

TEST_F(AESCipherTest, RefusesTagsThatAreNotSixteenBytes) {
  const std::string encrypted = Encrypt();
  for (const std::string& tag : {std::string(), tag_.substr(0, 12), tag_ + "x"}) {
    SCOPED_TRACE(tag.size());
    MutableBuffer out(encrypted.size());
    out.Fill('#');
    EXPECT_EQ(MessageOf<CryptoException>(
                  [&] { cipher_.Decrypt(Buffer(encrypted.data(), encrypted.size()), &out, key_, iv_, tag); }),
              "Invalid tag length");
    EXPECT_EQ(std::string(out.Data(), out.Size()), std::string(encrypted.size(), '#'));
  }
}

TEST_F(AESCipherTest, RefusesKeysAndIvsOfOtherLengths) {
  MutableBuffer out(plain_.size());
  const Buffer plain(plain_.data(), plain_.size());
  EXPECT_EQ(MessageOf<CryptoException>([&] { cipher_.Encrypt(plain, &out, SecureString(31, 'k'), iv_); }),
            "Invalid key length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { cipher_.Encrypt(plain, &out, SecureString(), iv_); }),
            "Invalid key length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { cipher_.Encrypt(plain, &out, key_, iv_.substr(0, 8)); }),
            "Invalid IV length");
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { cipher_.Decrypt(plain, &out, SecureString(33, 'k'), iv_, std::string(16, 't')); }),
            "Invalid key length");
  EXPECT_EQ(MessageOf<CryptoException>([&] { cipher_.Decrypt(plain, &out, key_, "", std::string(16, 't')); }),
            "Invalid IV length");
}

TEST_F(AESCipherTest, RefusesLengthsAboveInt32) {
  // Views that claim more bytes than exist: the length check must come before
  // any byte is touched.
  char storage[16] = {};
  const uint64_t huge = (uint64_t{1} << 31);
  const Buffer plain(storage, huge);
  BasicMutableBuffer out(storage, huge);
  EXPECT_THROW(cipher_.Encrypt(plain, &out, key_, iv_), boost::numeric::positive_overflow);
  EXPECT_THROW(cipher_.Decrypt(plain, &out, key_, iv_, std::string(16, 't')), boost::numeric::positive_overflow);
}

TEST(AESCipherKeyTest, GeneratesDistinct32ByteKeys) {
  const SecureString first = AESCipher::GenerateKey();
  const SecureString second = AESCipher::GenerateKey();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
}

// The counter bytes of an IV as a number (little-endian).
uint64_t CounterOf(const std::string& iv) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(iv[i]);
  }
  return value;
}

TEST(IVGeneratorTest, CounterComesFirstLittleEndianAndRandomPartStays) {
  IVGenerator generator;
  const std::string first = generator.Generate();
  const std::string second = generator.Generate();
  ASSERT_EQ(first.size(), 12u);
  ASSERT_EQ(second.size(), 12u);
  EXPECT_EQ(CounterOf(second), CounterOf(first) + 1);
  EXPECT_EQ(first.substr(8), second.substr(8));
  for (int i = 0; i < 254; ++i) {
    generator.Generate();
  }
  EXPECT_EQ(CounterOf(generator.Generate()), CounterOf(first) + 256);
}

// Generators under one key (one per process, one per AESCrypto) must not
// walk the same sequence: the counter starts at a random value, so two new
// generators differ in the counter bytes, not only in the 32 random bits.
TEST(IVGeneratorTest, EachGeneratorStartsItsCounterAtRandom) {
  std::set<std::string> counters;
  constexpr int kGenerators = 64;
  for (int i = 0; i < kGenerators; ++i) {
    IVGenerator generator;
    const std::string iv = generator.Generate();
    EXPECT_NE(iv.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8)) << "counter started at 0";
    counters.insert(iv.substr(0, 8));
  }
  EXPECT_EQ(counters.size(), static_cast<size_t>(kGenerators));
}

TEST(IVGeneratorTest, NeverRepeatsAcrossThreads) {
  IVGenerator generator;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> produced(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        produced[t].push_back(generator.Generate());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<std::string> unique;
  for (const auto& list : produced) {
    unique.insert(list.begin(), list.end());
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
