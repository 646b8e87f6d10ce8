#include "Crypto/RSACipher.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Crypto/DigestAlgorithm.h"
#include "CryptoTestSupport.h"
#include "TestCertificates.h"

namespace {

std::string Text(MemRange range) { return std::string(range.Data(), range.Size()); }

class RSACipherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cipher_ = new RSACipher(); }
  static void TearDownTestSuite() {
    delete cipher_;
    cipher_ = nullptr;
  }

  // Encrypts and decrypts `plain` with the shared key.
  static std::string RoundTrip(const std::string& plain, RsaEncryptionPadding padding) {
    MutableBuffer encrypted(256);
    const MemRange cipherText = cipher_->PublicEncrypt(Buffer(plain.data(), plain.size()), &encrypted, padding);
    EXPECT_EQ(cipherText.Size(), 256u);
    MutableBuffer decrypted(static_cast<uint64_t>(cipher_->GetMaxBytesDecrypted(padding)));
    return Text(cipher_->PrivateDecrypt(Buffer(cipherText), &decrypted, padding));
  }

  static RSACipher* cipher_;
};

RSACipher* RSACipherTest::cipher_ = nullptr;

TEST_F(RSACipherTest, DefaultKeyIs2048Bits) {
  EXPECT_EQ(cipher_->GetKeySize(), 256);
  EXPECT_EQ(cipher_->GetCiphertextSize(), 256);
  EXPECT_EQ(cipher_->GetSignatureSize(), 256);
  EXPECT_EQ(cipher_->GetMaxBytesDecrypted(RsaEncryptionPadding::Pkcs1), 245);
  EXPECT_EQ(cipher_->GetMaxBytesDecrypted(RsaEncryptionPadding::Oaep), 214);
  EXPECT_EQ(RSACipher::GetRsaEncryptionPadding(RsaEncryptionPadding::Pkcs1), 1);
  EXPECT_EQ(RSACipher::GetRsaEncryptionPadding(RsaEncryptionPadding::Oaep), 4);
  EXPECT_EQ(RSACipher::GetRsaSigningPadding(RsaSigningPadding::Pss), 6);
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { RSACipher::GetRsaEncryptionPadding(static_cast<RsaEncryptionPadding>(2)); }),
            "Unknown padding");
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { cipher_->GetMaxBytesDecrypted(static_cast<RsaEncryptionPadding>(7)); }),
            "Unknown padding");
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { RSACipher::GetRsaSigningPadding(static_cast<RsaSigningPadding>(1)); }),
            "Unknown signing padding");
}

TEST_F(RSACipherTest, RoundTripsUpToTheLimitOfEachPadding) {
  for (RsaEncryptionPadding padding : {RsaEncryptionPadding::Pkcs1, RsaEncryptionPadding::Oaep}) {
    SCOPED_TRACE(static_cast<int>(padding));
    const size_t max = static_cast<size_t>(cipher_->GetMaxBytesDecrypted(padding));
    for (const std::string& plain : {std::string(), std::string("k"), std::string(max, 'm')}) {
      EXPECT_EQ(RoundTrip(plain, padding), plain);
    }
    const std::string tooBig(max + 1, 'm');
    MutableBuffer encrypted(256);
    EXPECT_EQ(MessageOf<CryptoException>(
                  [&] { cipher_->PublicEncrypt(Buffer(tooBig.data(), tooBig.size()), &encrypted, padding); }),
              "Plaintext size too big.");
  }
}

TEST_F(RSACipherTest, ChecksBufferAndCipherSizes) {
  const std::string plain = "data";
  MutableBuffer shortCipher(255);
  EXPECT_EQ(MessageOf<CryptoException>([&] {
              cipher_->PublicEncrypt(Buffer(plain.data(), plain.size()), &shortCipher, RsaEncryptionPadding::Oaep);
            }),
            "Ciphertext buffer is too small");
  MutableBuffer plainOut(245);
  const std::string longCipher(257, 'c');
  EXPECT_EQ(MessageOf<CryptoException>([&] {
              cipher_->PrivateDecrypt(Buffer(longCipher.data(), longCipher.size()), &plainOut,
                                      RsaEncryptionPadding::Pkcs1);
            }),
            "Ciphertext size too big.");
  MutableBuffer encrypted(256);
  cipher_->PublicEncrypt(Buffer(plain.data(), plain.size()), &encrypted, RsaEncryptionPadding::Oaep);
  MutableBuffer smallPlain(213);
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { cipher_->PrivateDecrypt(encrypted, &smallPlain, RsaEncryptionPadding::Oaep); }),
            "Plaintext buffer is too small");
}

TEST_F(RSACipherTest, DecryptingForeignOrMismatchedBlocksFails) {
  const std::string plain = "secret";
  MutableBuffer encrypted(256);
  cipher_->PublicEncrypt(Buffer(plain.data(), plain.size()), &encrypted, RsaEncryptionPadding::Pkcs1);
  MutableBuffer out(245);
  EXPECT_THAT(
      MessageOf<CryptoException>([&] { cipher_->PrivateDecrypt(encrypted, &out, RsaEncryptionPadding::Oaep); }),
      ::testing::StartsWith("RSA_private_decrypt failed: error:"));
  const std::string garbage(256, '\x5a');
  EXPECT_THAT(MessageOf<CryptoException>([&] {
                cipher_->PrivateDecrypt(Buffer(garbage.data(), garbage.size()), &out, RsaEncryptionPadding::Pkcs1);
              }),
              ::testing::StartsWith("RSA_private_decrypt failed: error:"));
}

TEST_F(RSACipherTest, SignaturesUseRandomSaltAndDetectChanges) {
  const std::string data = "login proof";
  MutableBuffer first(256);
  MutableBuffer second(256);
  const MemRange a = cipher_->Sign(Buffer(data.data(), data.size()), &first, RsaSigningPadding::Pss);
  const MemRange b = cipher_->Sign(Buffer(data.data(), data.size()), &second, RsaSigningPadding::Pss);
  EXPECT_EQ(a.Size(), 256u);
  EXPECT_NE(Text(a), Text(b));
  EXPECT_TRUE(cipher_->Verify(Buffer(data.data(), data.size()), Buffer(a), RsaSigningPadding::Pss));
  EXPECT_TRUE(cipher_->Verify(Buffer(data.data(), data.size()), Buffer(b), RsaSigningPadding::Pss));

  std::string damaged = Text(a);
  damaged[100] ^= 0x01;
  EXPECT_FALSE(cipher_->Verify(Buffer(data.data(), data.size()), Buffer(damaged.data(), damaged.size()),
                               RsaSigningPadding::Pss));
  const std::string truncated = Text(a).substr(0, 100);
  EXPECT_FALSE(cipher_->Verify(Buffer(data.data(), data.size()), Buffer(truncated.data(), truncated.size()),
                               RsaSigningPadding::Pss));
  const std::string other = "other proof";
  EXPECT_FALSE(cipher_->Verify(Buffer(other.data(), other.size()), Buffer(a), RsaSigningPadding::Pss));

  // RSASSA-PSS with SHA-256, MGF1-SHA-256 and the largest salt (222 bytes),
  // as an independent verifier sees it.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pkeyCtx = nullptr;
  ASSERT_EQ(EVP_DigestVerifyInit(md, &pkeyCtx, EVP_sha256(), nullptr, cipher_->Key()), 1);
  EVP_PKEY_CTX_set_rsa_padding(pkeyCtx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pkeyCtx, 222);
  EVP_PKEY_CTX_set_rsa_mgf1_md(pkeyCtx, EVP_sha256());
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(a.Data()), a.Size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(md);

  MutableBuffer small(255);
  EXPECT_EQ(MessageOf<CryptoException>(
                [&] { cipher_->Sign(Buffer(data.data(), data.size()), &small, RsaSigningPadding::Pss); }),
            "Ciphertext buffer is too small");
}

TEST_F(RSACipherTest, PemTextsRoundTrip) {
  const std::string publicPem = cipher_->WritePublicKey();
  EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  const RSACipher publicOnly{PublicKey(publicPem)};
  EXPECT_EQ(publicOnly.WritePublicKey(), publicPem);

  // What the public key encrypts, the private key decrypts; what the private
  // key signs, the public key verifies.
  const std::string plain = "shared";
  MutableBuffer encrypted(256);
  publicOnly.PublicEncrypt(Buffer(plain.data(), plain.size()), &encrypted, RsaEncryptionPadding::Oaep);
  MutableBuffer out(214);
  EXPECT_EQ(Text(cipher_->PrivateDecrypt(encrypted, &out, RsaEncryptionPadding::Oaep)), plain);
  MutableBuffer signature(256);
  cipher_->Sign(Buffer(plain.data(), plain.size()), &signature, RsaSigningPadding::Pss);
  EXPECT_TRUE(publicOnly.Verify(Buffer(plain.data(), plain.size()), signature, RsaSigningPadding::Pss));

  const std::string privatePem = cipher_->WritePrivateKey(nullptr);
  EXPECT_EQ(privatePem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  const RSACipher reread{PrivateKey(privatePem)};
  EXPECT_EQ(reread.WritePublicKey(), publicPem);

  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher{PublicKey(privatePem)}; }),
              ::testing::StartsWith("PEM_read_bio_RSA_PUBKEY failed: error:"));
  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher{PrivateKey(publicPem)}; }),
              ::testing::StartsWith("PEM_read_bio_RSAPrivateKey failed: error:"));
  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher{PrivateKey(std::string("garbage"))}; }),
              ::testing::StartsWith("PEM_read_bio_RSAPrivateKey failed: error:"));
}

TEST_F(RSACipherTest, ReadsPkcs1PrivateKeys) {
  // The traditional "RSA PRIVATE KEY" form that older tools write.
  CryptoTest::Pkey key = CryptoTest::NewRsaKey(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  // Two statements: the order in which a call's arguments are evaluated is
  // the compiler's, and the data pointer is only set by the second.
  const auto length = static_cast<size_t>(BIO_get_mem_data(bio, &data));
  const std::string pem(data, length);
  BIO_free(bio);
  ASSERT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  const RSACipher cipher{PrivateKey(pem)};
  EXPECT_EQ(cipher.GetKeySize(), 128);
}

TEST_F(RSACipherTest, ProtectedPrivateKeyNeedsItsPassphrase) {
  const SecureString passphrase("correct horse");
  const std::string protectedPem = cipher_->WritePrivateKey(&passphrase);
  EXPECT_EQ(protectedPem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);

  const RSACipher reread(PrivateKey(protectedPem), passphrase);
  EXPECT_EQ(reread.WritePublicKey(), cipher_->WritePublicKey());
  EXPECT_EQ(MessageOf<WrongCredentialsException>(
                [&] { RSACipher(PrivateKey(protectedPem), SecureString("wrong horse")); }),
            "Hmm, that didn't work. Please check your username / password.");
  // Never prompts: without a pass phrase the key is simply unreadable.
  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher{PrivateKey(protectedPem)}; }),
              ::testing::StartsWith("PEM_read_bio_RSAPrivateKey failed: error:"));

  EXPECT_NO_THROW(RSACipher::VerifyPassphrase(passphrase, protectedPem));
  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher::VerifyPassphrase(SecureString("nope"), protectedPem); }),
              ::testing::StartsWith("PEM_read_bio_RSAPrivateKey failed: error:"));
  // An unprotected key needs no pass phrase, whatever is offered.
  const std::string plainPem = cipher_->WritePrivateKey(nullptr);
  EXPECT_NO_THROW(RSACipher::VerifyPassphrase(SecureString("anything"), plainPem));
  EXPECT_NO_THROW(RSACipher(PrivateKey(plainPem), SecureString("anything")));
}

TEST_F(RSACipherTest, PassphraseWithNulCountsFullyWhenWrittenButOnlyToTheNulWhenRead) {
  const SecureString withNul(std::string("abc\0def", 7).data(), 7);
  const std::string pem = cipher_->WritePrivateKey(&withNul);
  EXPECT_THROW(RSACipher(PrivateKey(pem), withNul), WrongCredentialsException);
  EXPECT_THROW(RSACipher(PrivateKey(pem), SecureString("abc")), WrongCredentialsException);

  const SecureString prefix("abc");
  const std::string prefixPem = cipher_->WritePrivateKey(&prefix);
  EXPECT_NO_THROW(RSACipher(PrivateKey(prefixPem), withNul));
}

TEST_F(RSACipherTest, OneKeyServesManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string plain = "thread " + std::to_string(t) + " round " + std::to_string(i);
        if (RoundTrip(plain, RsaEncryptionPadding::Oaep) != plain) {
          ++failures;
        }
        MutableBuffer signature(256);
        const MemRange signedBytes =
            cipher_->Sign(Buffer(plain.data(), plain.size()), &signature, RsaSigningPadding::Pss);
        if (!cipher_->Verify(Buffer(plain.data(), plain.size()), Buffer(signedBytes), RsaSigningPadding::Pss)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(RSACipherNumbersTest, BuildsKeysFromTheirNumbers) {
  // n = 3233 (61 * 53), e = 17, d = 2753: the textbook key, far too small for
  // padding, so it is checked through its PEM text only.
  const RSACipher publicOnly(std::string("\x0c\xa1", 2), std::string("\x11", 1), SecureString());
  const std::string pem = publicOnly.WritePublicKey();
  const RSACipher reread{PublicKey(pem)};
  EXPECT_EQ(reread.WritePublicKey(), pem);
  EXPECT_EQ(reread.GetKeySize(), 2);

  // A real key's numbers give a working key pair.
  CryptoTest::Pkey key = CryptoTest::NewRsaKey(1024);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key.get(), "n", &n);
  EVP_PKEY_get_bn_param(key.get(), "e", &e);
  EVP_PKEY_get_bn_param(key.get(), "d", &d);
  auto bytes = [](const BIGNUM* bn) {
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  };
  const std::string dBytes = bytes(d);
  const RSACipher fromNumbers(bytes(n), bytes(e), SecureString(dBytes.data(), dBytes.size()));
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  const RSACipher fromKey{PrivateKey(CryptoTest::PrivateKeyPem(key.get()))};
  const std::string plain = "numbers";
  MutableBuffer encrypted(128);
  fromKey.PublicEncrypt(Buffer(plain.data(), plain.size()), &encrypted, RsaEncryptionPadding::Oaep);
  MutableBuffer out(86);
  EXPECT_EQ(Text(fromNumbers.PrivateDecrypt(encrypted, &out, RsaEncryptionPadding::Oaep)), plain);
  EXPECT_EQ(fromNumbers.WritePublicKey(), fromKey.WritePublicKey());
}

TEST(RSACipherGenerationTest, GeneratesKeysOfTheAskedSizeAndRefusesBadSizes) {
  const RSACipher small(1024);
  EXPECT_EQ(small.GetKeySize(), 128);
  EXPECT_EQ(small.GetMaxBytesDecrypted(RsaEncryptionPadding::Oaep), 86);
  EXPECT_THAT(MessageOf<CryptoException>([&] { RSACipher(16); }),
              ::testing::StartsWith("RSA_generate_key_ex failed: "));
}

TEST(DigestAlgorithmTest, DescribesTheThreeDigests) {
  const DigestAlgorithm sha512 = DigestAlgorithm::Sha512();
  EXPECT_EQ(sha512.GetName(), "SHA512");
  EXPECT_EQ(sha512.GetSize(), 64);
  EXPECT_EQ(sha512.GetEvpMd(), EVP_sha512());
  const std::vector<DigestAlgorithm> all = DigestAlgorithm::All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].GetName(), "SHA1");
  EXPECT_EQ(all[0].GetSize(), 20);
  EXPECT_EQ(all[1].GetName(), "SHA256");
  EXPECT_EQ(all[1].GetSize(), 32);
  EXPECT_EQ(all[2].GetSize(), 64);
  for (const DigestAlgorithm& digest : all) {
    EXPECT_EQ(EVP_MD_get_size(digest.GetEvpMd()), digest.GetSize());
  }
}

// Runs ReadSecureStringFromStdin with `input` waiting on standard input.
SecureString ReadFromStdin(const std::string& input, int maxLength) {
  int pipeEnds[2];
  EXPECT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(write(pipeEnds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipeEnds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(pipeEnds[0], STDIN_FILENO);
  close(pipeEnds[0]);
  SecureString result = ReadSecureStringFromStdin(maxLength);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return result;
}

TEST(ReadSecureStringFromStdinTest, DropsOneLineEndAndHonoursTheMaximum) {
  EXPECT_EQ(ReadFromStdin("abc\n", 8), SecureString("abc"));
  EXPECT_EQ(ReadFromStdin("abc\x1a", 8), SecureString("abc"));
  EXPECT_EQ(ReadFromStdin("abc", 8), SecureString("abc"));
  EXPECT_EQ(ReadFromStdin("abc\n\n", 8), SecureString("abc\n"));
  EXPECT_EQ(ReadFromStdin("", 8), SecureString());
  EXPECT_EQ(ReadFromStdin("abcdefghij", 4), SecureString("abcd"));
}

}  // namespace
