/*
 * Exercises the client's half of the login handshake. A context hands out its login and nonce,
 * takes a challenge whose nonce extends that nonce, generates one proof per challenge entry and
 * finally verifies the hub's signature. The steps depend on each other: proofs need an accepted
 * challenge, and a signature can match only after proofs were generated. The tests play the hub
 * themselves, with RSA keys from MakeUser and SCRAM values from ScramHelper.
 */
#include "Session/Authentication/ClientAuthContext.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "Session/Authentication/ScramHelper.h"
#include "ThrownBy.h"

using AuthTest::MakeUser;
using AuthTest::Secure;
using AuthTest::TestUser;

namespace {

// Builds a challenge the context will accept: its nonce is the context's own 16 bytes followed by
// 16 more. The entries are left empty for the test to add.
AuthChallengeParams ChallengeFor(const ClientAuthContext& context, const std::string& method) {
  AuthChallengeParams challenge;
  challenge.method = method;
  challenge.nonce = context.GetAuthInitParams().clientNonce + "server-part-1234";
  return challenge;
}

TEST(ClientAuthContextTest, InitRecordCarriesTheLoginAndAFreshNonce) {
  const auto first = ClientAuthContext::Create("alice", Secure("pw"));
  const auto second = ClientAuthContext::Create("alice", Secure("pw"));
  EXPECT_EQ(first->GetAuthInitParams().login, "alice");
  EXPECT_EQ(first->GetAuthInitParams().clientNonce.size(), 16u);
  // Asking twice must give the same nonce, because the challenge is later compared with it. A
  // second context for the same login must draw another one, as the next line checks.
  EXPECT_EQ(first->GetAuthInitParams().clientNonce, first->GetAuthInitParams().clientNonce);
  EXPECT_NE(first->GetAuthInitParams().clientNonce, second->GetAuthInitParams().clientNonce);
}

// The three refused nonces probe the edges of the prefix comparison: one byte too short, a change
// in the first byte and a change in the sixteenth. The tail after the client nonce is free, and
// may even be missing.
TEST(ClientAuthContextTest, AChallengeNonceMustBeginWithTheClientNonce) {
  ClientAuthContext context("alice", Secure("pw"));
  const std::string clientNonce = context.GetAuthInitParams().clientNonce;
  AuthChallengeParams kept = ChallengeFor(context, "SCRAM");
  kept.scram.push_back({"salt", 15000});
  context.SetAuthChallenge(kept);

  AuthChallengeParams equal;
  equal.nonce = clientNonce;
  AuthChallengeParams shorter;
  shorter.nonce = clientNonce.substr(0, 15);
  AuthChallengeParams firstByte;
  firstByte.nonce = clientNonce + "tail";
  firstByte.nonce[0] = static_cast<char>(firstByte.nonce[0] ^ 0x01);
  AuthChallengeParams lastByte;
  lastByte.nonce = clientNonce + "tail";
  // Index 15 is the last byte of the client nonce, and flipping its top bit catches a comparison
  // that stops early or ignores high bits.
  lastByte.nonce[15] = static_cast<char>(lastByte.nonce[15] ^ 0x80);
  for (const AuthChallengeParams* refused :
       std::initializer_list<const AuthChallengeParams*>{&shorter, &firstByte, &lastByte}) {
    const Thrown thrown = ThrownBy<ScramException>([&] { context.SetAuthChallenge(*refused); });
    EXPECT_EQ(thrown.message, "Unacceptable nonce.");
  }
  // The refusals left the accepted challenge in place.
  const AuthProofParams proofs = context.GenerateAuthProofs();
  EXPECT_EQ(proofs.nonce, kept.nonce);
  EXPECT_EQ(proofs.scramProofs.size(), 1u);

  // A nonce with nothing added by the hub is accepted and replaces the earlier challenge. It
  // carries no entries, so generating proofs succeeds without producing any.
  context.SetAuthChallenge(equal);
  EXPECT_EQ(context.GenerateAuthProofs().nonce, clientNonce);
}

TEST(ClientAuthContextTest, ProofsWithoutAChallengeAreRefused) {
  ClientAuthContext context("alice", Secure("pw"));
  EXPECT_FALSE(ThrownBy<InvalidStateException>([&] { (void)context.GenerateAuthProofs(); }).message.empty());
}

// Both users share the password, so either private key can be opened and just the position tells
// the proofs apart. RAVI and SCRAM entries in one challenge are answered side by side, each in its
// own list.
TEST(ClientAuthContextTest, AnswersEveryEntryInOrder) {
  const SecureString password = Secure("right password");
  const TestUser first = MakeUser(1, password, "alice");
  const TestUser second = MakeUser(2, password, "alice");
  ClientAuthContext context("alice", password);
  AuthChallengeParams challenge = ChallengeFor(context, "RAVI_UPGRADE");
  challenge.ravi.push_back({first.protectedPrivateKey});
  challenge.ravi.push_back({second.protectedPrivateKey});
  challenge.scram.push_back({"saltsaltsaltsalt", 15000});
  context.SetAuthChallenge(challenge);
  const AuthProofParams proofs = context.GenerateAuthProofs();
  ASSERT_EQ(proofs.raviProofs.size(), 2u);
  ASSERT_EQ(proofs.scramProofs.size(), 1u);
  // Proof i is made with the key of entry i.
  const TestUser* users[] = {&first, &second};
  for (size_t i = 0; i < 2; ++i) {
    const std::string signature(proofs.raviProofs[i].data(), proofs.raviProofs[i].size());
    EXPECT_TRUE(CreateRSACryptoHelperFromPublicKey(users[i]->principal.keys.publicKey, KelsumVersion::Default)
                    ->Verify(challenge.nonce, signature))
        << i;
    // Checking against the other user's key as well proves that the proofs were not swapped: proof
    // 0 must fail with key 1, and proof 1 with key 0.
    EXPECT_FALSE(CreateRSACryptoHelperFromPublicKey(users[1 - i]->principal.keys.publicKey, KelsumVersion::Default)
                     ->Verify(challenge.nonce, signature))
        << i;
  }
  // The proof depends on nothing but the context, the challenge and the entry, so computing it a
  // second time gives the same 64 bytes, the length of a SHA-512 digest.
  EXPECT_EQ(proofs.scramProofs[0], context.GenerateScramProof(challenge.scram[0]));
  EXPECT_EQ(proofs.scramProofs[0].size(), 64u);
}

// An entry that cannot be answered gets an empty proof in its place instead of being dropped. The
// list keeps its length of four, so proof i still belongs to entry i, and one bad key does not
// stop the others from being tried.
TEST(ClientAuthContextTest, AWrongPasswordOrAnUnreadableKeyGivesEmptyRaviProofsAndNoException) {
  const TestUser user = MakeUser(1, Secure("right password"), "alice");
  ClientAuthContext context("alice", Secure("wrong password"));
  AuthChallengeParams challenge = ChallengeFor(context, "RAVI_ALWAYS");
  challenge.ravi.push_back({user.protectedPrivateKey});
  challenge.ravi.push_back({user.protectedPrivateKey});
  challenge.ravi.push_back({""});
  challenge.ravi.push_back({"not a key"});
  context.SetAuthChallenge(challenge);
  const AuthProofParams proofs = context.GenerateAuthProofs();
  ASSERT_EQ(proofs.raviProofs.size(), 4u);
  for (const SecureString& proof : proofs.raviProofs) {
    EXPECT_TRUE(proof.empty());
  }
}

// 2100001 is one above the highest accepted count. Setting the challenge succeeds; the range is
// enforced when the key is derived, and there it fails the whole call, unlike an unreadable RAVI
// key.
TEST(ClientAuthContextTest, AnIterationCountAboveTheRangeFailsTheProofs) {
  ClientAuthContext context("alice", Secure("pw"));
  AuthChallengeParams challenge = ChallengeFor(context, "SCRAM");
  challenge.scram.push_back({"salt", 2100001});
  context.SetAuthChallenge(challenge);
  EXPECT_EQ(ThrownBy<ScramException>([&] { (void)context.GenerateAuthProofs(); }).message,
            "Unacceptable iterations.");
}

// Every peer of the hub login checks this form: the signature of the hub's
// nonce as it stands, by the key the entry carries.
TEST(ClientAuthContextTest, RaviProofIsTheSignatureOfTheChallengeNonce) {
  const SecureString password = Secure("right password");
  const TestUser user = MakeUser(1, password, "alice");
  ClientAuthContext context("alice", password);
  AuthChallengeParams challenge = ChallengeFor(context, "RAVI_ALWAYS");
  challenge.ravi.push_back({user.protectedPrivateKey});
  context.SetAuthChallenge(challenge);
  const SecureString proof = context.GenerateAuthProofs().raviProofs.at(0);
  const auto verifier = CreateRSACryptoHelperFromPublicKey(user.principal.keys.publicKey, KelsumVersion::Default);
  const std::string signature(proof.data(), proof.size());
  EXPECT_TRUE(verifier->Verify(challenge.nonce, signature));
  // Altering one bit at the end of the nonce, or offering just the client's part of it, must break
  // the signature, which shows that it covers the full challenge nonce.
  std::string otherNonce = challenge.nonce;
  otherNonce.back() = static_cast<char>(otherNonce.back() ^ 0x01);
  EXPECT_FALSE(verifier->Verify(otherNonce, signature));
  EXPECT_FALSE(verifier->Verify(context.GetAuthInitParams().clientNonce, signature));
}

// The test acts as a hub that holds a record for the password and signs the same login, nonces and
// entry the client answered. A difference in any of these inputs gives another signature.
TEST(ClientAuthContextTest, TheHubsSignatureMustMatchTheAnsweredRecord) {
  const SecureString password = Secure("pencil");
  const ScramRecord record = ScramHelper::CreateScramRecord(password);
  ClientAuthContext context("alice", password);
  AuthChallengeParams challenge = ChallengeFor(context, "SCRAM");
  const AuthChallengeParams::Scram entry{record.salt, static_cast<uint32_t>(record.iterations)};
  challenge.scram.push_back(entry);
  context.SetAuthChallenge(challenge);
  // Before any proof there is nothing a signature could match.
  EXPECT_EQ(ThrownBy<ScramException>([&] { context.VerifyServerSignature(Secure("x")); }).message,
            "Unacceptable server signature.");
  (void)context.GenerateAuthProofs();
  // Has to follow GenerateAuthProofs, as the refusal above shows: the context gains something to
  // compare with when it answers the entry.
  const SecureString right =
      ScramHelper::CalculateServerSignature(record.serverKey, context.GetAuthInitParams(), entry, challenge.nonce);
  context.VerifyServerSignature(right);

  SecureString flipped = right;
  // Byte 63 is the last of the 64, so a comparison that stops short of the end would let this one
  // through.
  flipped[63] = static_cast<char>(flipped[63] ^ 0x01);
  // A hub that holds only the stored key can check proofs but cannot sign.
  const SecureString byStoredKey =
      ScramHelper::CalculateServerSignature(record.storedKey, context.GetAuthInitParams(), entry, challenge.nonce);
  for (const SecureString* refused : std::initializer_list<const SecureString*>{&flipped, &byStoredKey}) {
    EXPECT_EQ(ThrownBy<ScramException>([&] { context.VerifyServerSignature(*refused); }).message,
              "Unacceptable server signature.");
  }
  // A missing signature is refused even now that proofs exist and a valid one was accepted before.
  EXPECT_EQ(ThrownBy<ScramException>([&] { context.VerifyServerSignature(SecureString()); }).message,
            "Unacceptable server signature.");
}

}  // namespace
