/*
 * Fixes the results of the SCRAM calculations, so that a change in hashing, labels or message
 * layout shows up as a different value. The derivation runs from password, salt and iterations to
 * a client key, whose hash is the stored key, and separately to a server key. Both signatures
 * cover the same joined message, and XOR turns a client signature into a proof. Known answers
 * cover the whole chain, and the remaining tests cover limits and edge cases of the single
 * helpers.
 */
#include "Session/Authentication/ScramHelper.h"

#include <string>

#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "Common/Exceptions.h"
#include "Crypto/CryptoHash.h"
#include "Crypto/Pbkdf2.h"
#include "ThrownBy.h"

using AuthTest::FromHex;
using AuthTest::Secure;
using AuthTest::ToHex;

namespace {

// RFC 7677's SCRAM-SHA-256 exchange, computed with the primitives the helper
// is made of over SHA-256 and the helper's own XOR: salted password, client
// and server key, stored key, proof and server signature.
TEST(ScramHelperTest, BuildingBlocksReproduceTheRfc7677Exchange) {
  const std::string salt = FromHex("5b6d99689d12358eeca04b141236fa81");  // "W22ZaJ0SNY7soEsUEjb6gQ=="
  const std::string authMessage =
      "n=user,r=rOprNGfwEbeRWgbNEkqO,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
      "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  // PBKDF2 is called directly because 4096 iterations lie below the 15000 that the helper's own
  // key functions demand. The 32 bytes asked for are the size of a SHA-256 digest.
  const SecureString salted = Pbkdf2(DigestAlgorithm::Sha256()).Digest(Secure("pencil"), salt, 4096, 32);
  const Hmac hmac(DigestAlgorithm::Sha256());
  const SecureString clientKey = hmac.Digest(salted, "Client Key");
  const SecureString storedKey = CryptoHash(DigestAlgorithm::Sha256()).Digest(clientKey);
  // XOR hides the client key behind a signature made with the stored key. Whoever holds the stored
  // key can compute that signature, XOR it away and hash the result to compare it with the stored
  // key.
  const SecureString proof = ScramHelper::Xor(hmac.Digest(storedKey, authMessage), clientKey);
  EXPECT_EQ(ToHex(proof), "747cdb65aa56224e2352137e52d7bdcad6a0f738df30782caa69a2cfb0277554");
  const SecureString serverSignature = hmac.Digest(hmac.Digest(salted, "Server Key"), authMessage);
  EXPECT_EQ(ToHex(serverSignature), "eabae24d1062db75a9451ff0b6ea7e98c8546549ff741e672d3251b2397de46e");
}

// The system's own form (SHA-512, the six raw values) for fixed inputs.
TEST(ScramHelperTest, ComputesTheSystemsProofAndServerSignature) {
  std::string clientNonce;
  std::string nonce;
  // Bytes 1 to 16 go to the client nonce and 17 to 32 to the other part, so the inputs are fixed
  // and every byte differs.
  for (int i = 1; i <= 32; ++i) {
    (i <= 16 ? clientNonce : nonce).push_back(static_cast<char>(i));
  }
  // The client nonce is put in front, as the protocol requires of the full nonce, which now holds
  // the bytes 1 to 32.
  nonce = clientNonce + nonce;
  const AuthInitParams init{"alice", clientNonce};
  const AuthChallengeParams::Scram entry{"saltsaltsaltsalt", 15000};
  const SecureString password = Secure("pencil");
  const SecureString clientKey = ScramHelper::CalculateClientKey(password, entry.salt, entry.iterations);
  const SecureString storedKey = ScramHelper::CalculateStoredKey(password, entry.salt, entry.iterations);
  EXPECT_EQ(
      ToHex(storedKey),
      "8b374f4ffd321baa4bee4ceaae8313026c90b0282dd88f22dbb5b3676cb9277329beda2ac21926e389fbb5f53bfb370e54805ab1"
      "76e3b3c4f0b261ee8a72ca6d");
  // The signature is keyed with the stored key and then combined with the client key; exchanging
  // the two roles would give a different proof.
  const SecureString proof =
      ScramHelper::Xor(ScramHelper::CalculateClientSignature(storedKey, init, entry, nonce), clientKey);
  EXPECT_EQ(
      ToHex(proof),
      "af51b794c755a7f417df2025339892a13270088ad8f8dd44dad6f1231fad8ad2ee0f20e16e3f2849217b9853435d7b145eec8a03"
      "35bb90d76b6ea119323563f0");
  const SecureString serverKey = ScramHelper::CalculateServerKey(password, entry.salt, entry.iterations);
  EXPECT_EQ(
      ToHex(ScramHelper::CalculateServerSignature(serverKey, init, entry, nonce)),
      "b2af9e3c22cbb102e994d484cf92c40238935afc1b838f9fb31513450575a2aaf2615d255467d57eea498b8d448a2bee18588045"
      "94d1ef519146499ca24e858c");
}

// The order is login, client nonce, full nonce, salt, iterations and the full nonce again. Nothing
// is escaped, and the iteration count is written in decimal without a range check, so 4294967295
// passes here although the key functions refuse it. The second expected text needs its explicit
// length of 20 because it contains a zero byte.
TEST(ScramHelperTest, AuthMessageIsTheSixRawValuesJoinedByCommas) {
  const std::string message = ScramHelper::AuthMessage(AuthInitParams{"a", "b"}, {"s", 15000}, "bc");
  EXPECT_EQ(message, "a,b,bc,s,15000,bc");
  EXPECT_EQ(message.size(), 17u);
  // Binary values with commas of their own go in unchanged.
  EXPECT_EQ(ScramHelper::AuthMessage(AuthInitParams{"", std::string("\0,", 2)}, {",", 4294967295u}, "x"),
            std::string(",\0,,x,,,4294967295,x", 20));
}

// The accepted range is 15000 to 2100000, both ends included. The values tried lie one step
// outside either end, at zero, below zero and at the largest unsigned 32-bit number, which would
// turn into -1 if it were narrowed to a signed 32-bit type.
TEST(ScramHelperTest, IterationCountsOutsideTheRangeAreRefusedBeforeAnyWork) {
  const SecureString password = Secure("pw");
  for (const int64_t refused : {int64_t{14999}, int64_t{2100001}, int64_t{0}, int64_t{-1}, int64_t{4294967295}}) {
    SCOPED_TRACE(refused);
    const Thrown thrown =
        ThrownBy<ScramException>([&] { (void)ScramHelper::CalculateClientKey(password, "salt", refused); });
    EXPECT_EQ(thrown.message, "Unacceptable iterations.");
    EXPECT_TRUE(thrown.wrapped);
  }
  EXPECT_EQ(ScramHelper::CalculateClientKey(password, "salt", 15000).size(), 64u);
  EXPECT_EQ(ScramHelper::CalculateClientKey(password, "salt", 2100000).size(), 64u);
}

TEST(ScramHelperTest, AnEmptyPasswordIsDerivedLikeAnyOther) {
  const SecureString empty = ScramHelper::CalculateStoredKey(SecureString(), "salt", 15000);
  EXPECT_EQ(empty.size(), 64u);
  // The same inputs must give the same key again, while a single space is a password of its own
  // and is not trimmed away.
  EXPECT_EQ(empty, ScramHelper::CalculateStoredKey(SecureString(), "salt", 15000));
  EXPECT_NE(empty, ScramHelper::CalculateStoredKey(Secure(" "), "salt", 15000));
}

// The overlapping bytes are combined (01 ^ f0 = f1, 02 ^ f0 = f2, 03 ^ f0 = f3) and the rest,
// aabb, is copied as it is. The order of the arguments makes no difference, and unequal lengths
// are not an error.
TEST(ScramHelperTest, XorKeepsTheLongerInputsTail) {
  EXPECT_EQ(ToHex(ScramHelper::Xor(FromHex("010203"), FromHex("f0f0f0aabb"))), "f1f2f3aabb");
  EXPECT_EQ(ToHex(ScramHelper::Xor(FromHex("f0f0f0aabb"), FromHex("010203"))), "f1f2f3aabb");
  EXPECT_TRUE(ScramHelper::Xor("", "").empty());
}

// A matching prefix is not enough: "ab" differs from "abc" by its length alone.
TEST(ScramHelperTest, EqualNeedsTheSameLengthAndBytes) {
  EXPECT_TRUE(ScramHelper::Equal("abc", "abc"));
  EXPECT_FALSE(ScramHelper::Equal("abc", "abd"));
  EXPECT_FALSE(ScramHelper::Equal("abc", "ab"));
  EXPECT_TRUE(ScramHelper::Equal("", ""));
}

// Two records for one password must differ in salt and therefore in stored key, so equal passwords
// cannot be recognised by comparing records.
TEST(ScramHelperTest, NewRecordsHoldFreshSaltAndBothKeys) {
  const SecureString password = Secure("correct horse");
  const ScramRecord first = ScramHelper::CreateScramRecord(password);
  const ScramRecord second = ScramHelper::CreateScramRecord(password);
  EXPECT_EQ(first.salt.size(), 16u);
  EXPECT_EQ(first.iterations, 210000);
  EXPECT_EQ(first.storedKey.size(), 64u);
  EXPECT_EQ(first.serverKey.size(), 64u);
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.storedKey, second.storedKey);
  // Recomputing from the record's own salt and iterations proves that it holds all that is needed
  // to check the password later.
  EXPECT_EQ(first.storedKey, ScramHelper::CalculateStoredKey(password, first.salt, first.iterations));
  EXPECT_EQ(first.serverKey, ScramHelper::CalculateServerKey(password, first.salt, first.iterations));
  EXPECT_NE(first.storedKey, first.serverKey);
}

TEST(ScramHelperTest, RandomBytesHaveTheAskedLength) {
  EXPECT_EQ(ScramHelper::RandomBytes(24).size(), 24u);
  EXPECT_TRUE(ScramHelper::RandomBytes(0).empty());
  // Two draws of 16 bytes agree with a chance of 1 in 2^128, so a failure here points to a
  // generator that repeats itself.
  EXPECT_NE(ScramHelper::RandomBytes(16), ScramHelper::RandomBytes(16));
}

}  // namespace
