#include "Crypto/TupleEncryption.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Crypto/RSACryptoHelper.h"
#include "CryptoTestSupport.h"

namespace {

// A tuple whose encoded form is exactly `size` bytes long: one blob element
// (fixed-size form: tag, 16-bit length, bytes) of size - 3 bytes, or, below
// that, raw bytes that are never interpreted.
Tuple TupleOfSize(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + 1);
  }
  Tuple tuple;
  tuple.GetBuffer() = MutableBuffer(MemRange(bytes.data(), bytes.size()));
  tuple.ViewWholeBuffer();
  return tuple;
}

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// Counts how the tuple functions use the crypto object, around a real key.
class CountingCrypto : public RSACryptoBase {
 public:
  explicit CountingCrypto(const RSACryptoHelper& real) : real_(real) {}
  std::string Encrypt(const std::string& plain) const override {
    last_plain_size = plain.size();
    ++encryptions;
    return real_.Encrypt(plain);
  }
  std::string Decrypt(const std::string& text) const override { return real_.Decrypt(text); }
  int GetMaxBytesDecrypted() const override { return max_override ? max_override : real_.GetMaxBytesDecrypted(); }

  int max_override = 0;
  mutable int encryptions = 0;
  mutable size_t last_plain_size = 0;

 private:
  const RSACryptoHelper& real_;
};

class TupleEncryptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { helper_ = CreateRSACryptoHelperWithNewKey(KelsumVersion::V10).release(); }
  static void TearDownTestSuite() {
    delete helper_;
    helper_ = nullptr;
  }

  static RSACryptoHelper* helper_;
};

RSACryptoHelper* TupleEncryptionTest::helper_ = nullptr;

TEST_F(TupleEncryptionTest, RoundTripsInputsAroundThePieceSize) {
  const uint64_t piece = static_cast<uint64_t>(helper_->GetMaxBytesDecrypted());
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, piece, piece + 1, 3 * piece + 1}) {
    SCOPED_TRACE(size);
    const Tuple plain = TupleOfSize(size);
    const Tuple encrypted = EncryptToTuple(*helper_, plain);
    EXPECT_EQ(encrypted.Size(), (size + piece - 1) / piece);
    ASSERT_TRUE(encrypted.IsValid());
    const Tuple decrypted = DecryptFromTuple(*helper_, encrypted);
    EXPECT_EQ(Bytes(decrypted), Bytes(plain));
  }
}

TEST_F(TupleEncryptionTest, EachElementIsOneEncryptedBlob) {
  CountingCrypto crypto(*helper_);
  const uint64_t piece = static_cast<uint64_t>(helper_->GetMaxBytesDecrypted());
  const Tuple encrypted = EncryptToTuple(crypto, TupleOfSize(piece + 1));
  ASSERT_EQ(encrypted.Size(), 2u);
  EXPECT_EQ(crypto.encryptions, 2);
  EXPECT_EQ(crypto.last_plain_size, 1u);
  for (uint64_t i = 0; i < 2; ++i) {
    const TupleElement element = encrypted.Get(i);
    EXPECT_EQ(element.GetType(), TupleElementType::MemRange);
    const MemRange cipher = element.GetMemRange();
    EXPECT_EQ(helper_->Decrypt(std::string(cipher.Data(), cipher.Size())).size(), i == 0 ? piece : 1u);
  }
  EXPECT_EQ(EncryptToTuple(*helper_, Tuple()).DataSize(), 0u);
  EXPECT_EQ(DecryptFromTuple(*helper_, Tuple()).DataSize(), 0u);
}

TEST_F(TupleEncryptionTest, RefusesAZeroPieceSize) {
  CountingCrypto crypto(*helper_);
  crypto.max_override = -1;
  EXPECT_EQ(MessageOf<CryptoException>([&] { EncryptToTuple(crypto, TupleOfSize(10)); }), "Invalid piece size");
  EXPECT_EQ(EncryptToTuple(crypto, Tuple()).DataSize(), 0u);
}

TEST_F(TupleEncryptionTest, RefusesMalformedEncryptedTuples) {
  const Tuple encrypted = EncryptToTuple(*helper_, TupleOfSize(300));
  const std::string good = Bytes(encrypted);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string wrongTag = good;
  wrongTag[0] = static_cast<char>(TupleElementType::UInt64);
  std::string longLength = good;
  longLength[2] = static_cast<char>(0x7f);
  const Case cases[] = {
      {"cut in the header", good.substr(0, 2)},
      {"cut in the bytes", good.substr(0, 100)},
      {"not a blob", wrongTag},
      {"length beyond the end", longLength},
      {"string without its NUL", std::string("\x01\x02\x00"
                                             "ab!",
                                             6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        MessageOf<CryptoException>([&] { DecryptFromTuple(*helper_, ConstTuple(c.bytes.data(), c.bytes.size())); }),
        "Invalid encrypted tuple element");
  }
  // A damaged cipher text is the crypto object's refusal.
  std::string damaged = good;
  damaged[50] ^= 0x10;
  EXPECT_THAT(
      MessageOf<CryptoException>([&] { DecryptFromTuple(*helper_, ConstTuple(damaged.data(), damaged.size())); }),
      ::testing::StartsWith("RSA_private_decrypt failed: "));
}

TEST_F(TupleEncryptionTest, AcceptsCipherTextsStoredAsStrings) {
  const std::string cipher = helper_->Encrypt("piece");
  Tuple encrypted;
  encrypted.Append(TupleElement(cipher));
  EXPECT_EQ(Bytes(DecryptFromTuple(*helper_, encrypted)), "piece");
}

}  // namespace
