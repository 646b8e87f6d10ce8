#include "Session/Authentication/ServerAuthContext.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AuthTestSupport.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Session/Authentication/ClientAuthContext.h"
#include "Session/Authentication/ScramHelper.h"
#include "Session/Authentication/ServerScramContext.h"
#include "ThrownBy.h"

using AuthTest::MakeUser;
using AuthTest::Secure;
using AuthTest::TestUser;
using AuthTest::Uuid;

namespace {

LoginRecord ScramUser(unsigned char id, const SecureString& password) {
  LoginRecord record;
  record.principal.id = Uuid(id);
  record.principal.name = "user" + std::to_string(id);
  record.scram = ScramHelper::CreateScramRecord(password);
  return record;
}

LoginRecord RaviUser(const TestUser& user) {
  LoginRecord record;
  record.principal = user.principal;
  return record;
}

// One full exchange: the client's opening, the server's challenge, the
// client's proofs, the server's verdict.
struct Exchange {
  std::unique_ptr<ClientAuthContext> client;
  std::unique_ptr<ServerAuthContext> server;
  AuthChallengeParams challenge;
  AuthProofParams proofs;
};

Exchange RunLogin(const std::string& login, const SecureString& password, std::vector<LoginRecord> records,
                  bool raviAlways = false) {
  Exchange exchange;
  exchange.client = ClientAuthContext::Create(login, password);
  exchange.server = CreateServerAuthContext(exchange.client->GetAuthInitParams(), raviAlways, records);
  exchange.challenge = exchange.server->GenerateAuthChallenges();
  exchange.client->SetAuthChallenge(exchange.challenge);
  exchange.proofs = exchange.client->GenerateAuthProofs();
  return exchange;
}

TEST(ServerAuthContextTest, ScramWinsAndOnlyScramRecordsTakePart) {
  const SecureString password = Secure("pw");
  const TestUser ravi = MakeUser(1, password, "alice");
  std::vector<LoginRecord> records{RaviUser(ravi), ScramUser(2, password), RaviUser(ravi)};
  const std::string salt = records[1].scram->salt;
  const auto context = CreateServerAuthContext(AuthInitParams{"alice", "0123456789abcdef"}, true, records);
  ASSERT_NE(dynamic_cast<ServerScramContext*>(context.get()), nullptr);
  const AuthChallengeParams challenge = context->GenerateAuthChallenges();
  EXPECT_EQ(challenge.method, "SCRAM");
  ASSERT_EQ(challenge.scram.size(), 1u);
  EXPECT_EQ(challenge.scram[0].salt, salt);
  EXPECT_EQ(challenge.scram[0].iterations, 210000u);
  EXPECT_TRUE(challenge.ravi.empty());
  // The caller keeps the records that did not take part.
  EXPECT_EQ(records.size(), 2u);
}

TEST(ServerAuthContextTest, TheNonceExtendsTheClientNonceBySixteenBytes) {
  std::vector<LoginRecord> records;
  const auto context = CreateServerAuthContext(AuthInitParams{"alice", "0123456789abcdef"}, false, records);
  EXPECT_EQ(context->GetNonce().size(), 32u);
  EXPECT_EQ(context->GetNonce().substr(0, 16), "0123456789abcdef");
  EXPECT_EQ(context->GenerateAuthChallenges().nonce, context->GetNonce());
  EXPECT_EQ(context->GenerateAuthChallenges().nonce, context->GenerateAuthChallenges().nonce);
}

TEST(ServerAuthContextTest, RaviMethodFollowsTheFlagAndNoRecordsHoldForNoOne) {
  std::vector<LoginRecord> none;
  const auto always = CreateServerAuthContext(AuthInitParams{"a", "n"}, true, none);
  const auto upgrade = CreateServerAuthContext(AuthInitParams{"a", "n"}, false, none);
  EXPECT_EQ(always->GenerateAuthChallenges().method, "RAVI_ALWAYS");
  EXPECT_EQ(upgrade->GenerateAuthChallenges().method, "RAVI_UPGRADE");
  EXPECT_TRUE(upgrade->GenerateAuthChallenges().ravi.empty());
  EXPECT_TRUE(upgrade->GenerateAuthChallenges().scram.empty());
  EXPECT_FALSE(upgrade->Verify(AuthProofParams{}).has_value());
}

// The client holds no key before it logs in: each entry hands it the
// record's protected key, in the order of the records.
TEST(ServerAuthContextTest, TheRaviChallengeCarriesEachRecordsProtectedKey) {
  const TestUser alice = MakeUser(1, Secure("pw"), "alice");
  const TestUser bob = MakeUser(2, Secure("pw"), "bob");
  std::vector<LoginRecord> records{RaviUser(alice), RaviUser(bob)};
  const auto context = CreateServerAuthContext(AuthInitParams{"alice", "0123456789abcdef"}, false, records);
  const AuthChallengeParams challenge = context->GenerateAuthChallenges();
  ASSERT_EQ(challenge.ravi.size(), 2u);
  EXPECT_EQ(challenge.ravi[0].privateKey, alice.protectedPrivateKey);
  EXPECT_EQ(challenge.ravi[1].privateKey, bob.protectedPrivateKey);
}

TEST(ServerAuthContextTest, ScramLoginNamesThePrincipalAndSignsForIt) {
  const SecureString password = Secure("pencil");
  Exchange exchange = RunLogin("alice", password, {ScramUser(7, password)});
  const std::optional<VerifiedLogin> verified = exchange.server->VerifyLogin(exchange.proofs);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->principal.id, Uuid(7));
  EXPECT_EQ(verified->principal.name, "user7");
  exchange.client->VerifyServerSignature(verified->serverSignature);
  EXPECT_EQ(exchange.server->Verify(exchange.proofs)->id, Uuid(7));
}

TEST(ServerAuthContextTest, ScramRefusesAWrongPasswordAndAnyChangedValue) {
  const SecureString password = Secure("pencil");
  Exchange wrongPassword = RunLogin("alice", Secure("pencim"), {ScramUser(7, password)});
  EXPECT_FALSE(wrongPassword.server->Verify(wrongPassword.proofs).has_value());
  LoginRecord record = ScramUser(7, password);

  // A changed proof byte.
  Exchange exchange = RunLogin("alice", password, {record});
  exchange.proofs.scramProofs[0][5] = static_cast<char>(exchange.proofs.scramProofs[0][5] ^ 0x01);
  EXPECT_FALSE(exchange.server->Verify(exchange.proofs).has_value());

  // Proofs made for another login name, or for another server nonce, fail
  // against this context, whatever nonce the proof message names.
  Exchange other = RunLogin("alicf", password, {record});
  std::vector<LoginRecord> copy{record};
  const auto server =
      CreateServerAuthContext(AuthInitParams{"alice", other.client->GetAuthInitParams().clientNonce}, false, copy);
  EXPECT_FALSE(server->Verify(other.proofs).has_value());
  Exchange replayed = RunLogin("alice", password, {record});
  std::vector<LoginRecord> again{record};
  const auto fresh = CreateServerAuthContext(replayed.client->GetAuthInitParams(), false, again);
  EXPECT_FALSE(fresh->Verify(replayed.proofs).has_value());
}

TEST(ServerAuthContextTest, ScramProofCountMismatchIsLoggedAndHoldsForNoOne) {
  const SecureString password = Secure("pencil");
  Exchange exchange = RunLogin("alice", password, {ScramUser(1, password), ScramUser(2, password)});
  exchange.proofs.scramProofs.pop_back();
  LogCapture log;
  EXPECT_FALSE(exchange.server->Verify(exchange.proofs).has_value());
  EXPECT_EQ(log.Count(3, "Proofs count does not match the login records size!"), 1) << log.Joined();
}

TEST(ServerAuthContextTest, TheFirstRecordWhoseProofHoldsWins) {
  const SecureString password = Secure("pencil");
  Exchange exchange = RunLogin("alice", password, {ScramUser(1, password), ScramUser(2, password)});
  EXPECT_EQ(exchange.server->Verify(exchange.proofs)->id, Uuid(1));
  Exchange second = RunLogin("alice", password, {ScramUser(1, Secure("other")), ScramUser(2, password)});
  EXPECT_EQ(second.server->Verify(second.proofs)->id, Uuid(2));
}

TEST(ServerAuthContextTest, RecordsWithoutAServerKeyCannotProveTheServer) {
  const SecureString password = Secure("pencil");
  LoginRecord record = ScramUser(1, password);
  record.scram->serverKey.clear();
  Exchange exchange = RunLogin("alice", password, {record});
  const std::optional<VerifiedLogin> verified = exchange.server->VerifyLogin(exchange.proofs);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->serverSignature.empty());
  EXPECT_THROW(exchange.client->VerifyServerSignature(verified->serverSignature), ScramException);
}

TEST(ServerAuthContextTest, RaviLoginWithTheKeyTheChallengeCarries) {
  const SecureString password = Secure("right password");
  const TestUser alice = MakeUser(1, password, "alice");
  const TestUser bob = MakeUser(2, Secure("bob's"), "bob");
  Exchange exchange = RunLogin("alice", password, {RaviUser(bob), RaviUser(alice)}, true);
  EXPECT_EQ(exchange.challenge.method, "RAVI_ALWAYS");
  LogCapture log;
  const std::optional<LoginPrincipal> verified = exchange.server->Verify(exchange.proofs);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->id, Uuid(1));
  EXPECT_EQ(verified->data, alice.principal.data);
  // Bob's key does not unlock with alice's password: an empty proof,
  // skipped without a log line.
  EXPECT_TRUE(exchange.proofs.raviProofs.at(0).empty());
  EXPECT_TRUE(log.Lines().empty()) << log.Joined();

  Exchange wrong = RunLogin("alice", Secure("wrong password"), {RaviUser(alice)});
  EXPECT_TRUE(wrong.proofs.raviProofs.at(0).empty());
  EXPECT_FALSE(wrong.server->Verify(wrong.proofs).has_value());
}

// The proof is the signature of this context's nonce with the record's key:
// a signature of any other nonce (an earlier login's), or by another key,
// holds for no one; one that does not verify moves on to the next record
// without a log line.
TEST(ServerAuthContextTest, OnlyASignatureOfThisNonceByTheRecordsKeyHolds) {
  const SecureString password = Secure("pw");
  const TestUser alice = MakeUser(1, password, "alice");
  const TestUser mallory = MakeUser(2, password, "mallory");
  Exchange exchange = RunLogin("alice", password, {RaviUser(alice)});
  const auto key =
      CreateRSACryptoHelperFromProtectedPrivateKey(alice.protectedPrivateKey, password, KelsumVersion::Default);
  const auto otherKey =
      CreateRSACryptoHelperFromProtectedPrivateKey(mallory.protectedPrivateKey, password, KelsumVersion::Default);
  const std::string nonce = exchange.server->GetNonce();
  // What the client sent verifies over the nonce as it stands.
  const std::string sent(exchange.proofs.raviProofs.at(0).data(), exchange.proofs.raviProofs[0].size());
  EXPECT_TRUE(CreateRSACryptoHelperFromPublicKey(alice.principal.keys.publicKey, KelsumVersion::Default)
                  ->Verify(nonce, sent));
  EXPECT_EQ(exchange.server->Verify(exchange.proofs)->id, Uuid(1));

  std::string otherNonce = nonce;
  otherNonce.back() = static_cast<char>(otherNonce.back() ^ 0x01);
  Exchange earlier = RunLogin("alice", password, {RaviUser(alice)});
  for (const std::string& refused :
       {key->Sign(otherNonce), key->Sign(earlier.server->GetNonce()),
        key->Sign(exchange.client->GetAuthInitParams().clientNonce), otherKey->Sign(nonce)}) {
    AuthProofParams proofs = exchange.proofs;
    proofs.raviProofs[0] = Secure(refused);
    LogCapture log;
    EXPECT_FALSE(exchange.server->Verify(proofs).has_value());
    EXPECT_TRUE(log.Lines().empty()) << log.Joined();
  }
  // The earlier login's own proof does not answer this login either.
  EXPECT_FALSE(exchange.server->Verify(earlier.proofs).has_value());
}

TEST(ServerAuthContextTest, RaviCountMismatchAndUnreadableKeys) {
  const SecureString password = Secure("pw");
  const TestUser alice = MakeUser(1, password, "alice");
  Exchange exchange = RunLogin("alice", password, {RaviUser(alice)});
  AuthProofParams tooMany = exchange.proofs;
  tooMany.raviProofs.push_back(SecureString());
  {
    LogCapture log;
    EXPECT_FALSE(exchange.server->Verify(tooMany).has_value());
    EXPECT_EQ(log.Count(4, "Mismatch between RAVI proofs and login records size"), 1) << log.Joined();
  }
  LoginRecord broken = RaviUser(alice);
  broken.principal.keys.publicKey = "not a key";
  std::vector<LoginRecord> records{broken};
  const auto server = CreateServerAuthContext(exchange.client->GetAuthInitParams(), false, records);
  AuthProofParams proofs{server->GetNonce(), {}, {Secure("c2lnbmF0dXJl")}};
  EXPECT_THROW((void)server->Verify(proofs), CryptoException);
  // An empty proof is never checked, so the broken key raises nothing.
  proofs.raviProofs[0].clear();
  EXPECT_FALSE(server->Verify(proofs).has_value());
}

TEST(ServerAuthContextTest, ALoginLogsNoSecret) {
  const SecureString password = Secure("uniquePassw0rd!");
  const TestUser alice = MakeUser(1, password, "alice");
  LogCapture log;
  ScopedRootLevel debug(8);
  Exchange scram = RunLogin("alice", password, {ScramUser(1, password)});
  const std::optional<VerifiedLogin> verified = scram.server->VerifyLogin(scram.proofs);
  ASSERT_TRUE(verified.has_value());
  Exchange wrong = RunLogin("alice", Secure("wrongPassw0rd!"), {RaviUser(alice)});
  Exchange ravi = RunLogin("alice", password, {RaviUser(alice)});
  ASSERT_TRUE(ravi.server->Verify(ravi.proofs).has_value());
  // The failed unlock of the wrong password was logged, so lines were seen.
  EXPECT_FALSE(log.Lines().empty());
  const std::string all = log.Joined();
  const std::string scramProof(scram.proofs.scramProofs[0].data(), scram.proofs.scramProofs[0].size());
  const std::string raviProof(ravi.proofs.raviProofs[0].data(), ravi.proofs.raviProofs[0].size());
  for (const std::string& secret : {std::string("uniquePassw0rd!"), std::string("wrongPassw0rd!"), scramProof,
                                    raviProof.substr(0, 40), AuthTest::ToHex(scramProof)}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
