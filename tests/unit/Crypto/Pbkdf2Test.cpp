#include "Crypto/Pbkdf2.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Crypto/CryptoHash.h"
#include "CryptoTestSupport.h"

using CryptoTest::FromHex;
using CryptoTest::Secure;
using CryptoTest::ToHex;

namespace {

std::string Hex(const SecureString& value) { return ToHex(std::string(value.data(), value.size())); }

struct Pbkdf2Case {
  const char* name;
  DigestAlgorithm (*algorithm)();
  std::string password;
  std::string salt;
  int32_t iterations;
  int32_t length;
  const char* expected;
};

// RFC 6070 (HMAC-SHA-1) and the published PBKDF2-HMAC-SHA-512 vectors for
// "password" and "salt"; the derivation is the same code for every digest.
TEST(Pbkdf2Test, DerivesPublishedVectors) {
  const Pbkdf2Case cases[] = {
      {"rfc6070 c=1", DigestAlgorithm::Sha1, "password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"rfc6070 c=4096", DigestAlgorithm::Sha1, "password", "salt", 4096, 20,
       "4b007901b765489abead49d926f721d065a429c1"},
      {"rfc6070 long", DigestAlgorithm::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
       4096, 25, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"rfc6070 zero bytes", DigestAlgorithm::Sha1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"sha512 c=1", DigestAlgorithm::Sha512, "password", "salt", 1, 64,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7"
       "d68b1da55e63f73b60a57fce"},
      {"sha512 c=2", DigestAlgorithm::Sha512, "password", "salt", 2, 64,
       "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c"
       "77a6068e04112754f27ccf4e"},
      // A key length of 32 is the first 32 bytes of the full output.
      {"sha512 c=1 32 bytes", DigestAlgorithm::Sha512, "password", "salt", 1, 32,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"},
      // A count of one or less runs one round.
      {"sha512 c=0", DigestAlgorithm::Sha512, "password", "salt", 0, 32,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"},
      {"sha512 c=-5", DigestAlgorithm::Sha512, "password", "salt", -5, 32,
       "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"},
  };
  for (const Pbkdf2Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pbkdf2 pbkdf2(c.algorithm());
    const SecureString key = pbkdf2.Digest(Secure(c.password), c.salt, c.iterations, c.length);
    EXPECT_EQ(Hex(key), c.expected);
  }
}

TEST(Pbkdf2Test, RefusesAnEmptyKeyWithTheDigestsName) {
  const Thrown thrown = ThrownBy<CryptoException>(
      [] { (void)Pbkdf2(DigestAlgorithm::Sha512()).Digest(Secure("password"), "salt", 1, 0); });
  EXPECT_EQ(thrown.message, "PKCS5_PBKDF2_HMAC_SHA512 failed");
  EXPECT_TRUE(thrown.wrapped);
}

TEST(CryptoHashTest, DigestsAndMacsMatchPublishedVectors) {
  const CryptoHash sha512(DigestAlgorithm::Sha512());
  EXPECT_EQ(Hex(sha512.Digest("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
            "23643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(sha512.Digest("").size(), 64u);
  const Hmac hmac(DigestAlgorithm::Sha512());
  // RFC 4231 test case 1, and the empty key, which is a key of no bytes.
  EXPECT_EQ(Hex(hmac.Digest(std::string(20, '\x0b'), "Hi There")),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d91"
            "4eeb61f1702e696c203a126854");
  EXPECT_EQ(Hex(hmac.Digest("", "")),
            "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381e"
            "b067b338fd7b0cb22247225d47");
}

}  // namespace
