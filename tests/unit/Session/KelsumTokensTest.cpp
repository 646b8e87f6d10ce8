// The kelsum tokens of the web service for tests: what the check accepts and
// refuses, and the hub's "SessionService" logging in with them over TLS on
// 127.0.0.1 through the real session proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "HubClient.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Platform/Base64.h"
#include "Session/JsonWebToken.h"
#include "Session/SessionProxy.h"
#include "TempDir.h"
#include "TestHub.h"
#include "ThrownBy.h"

namespace {

using namespace std::chrono_literals;
using test_support::KelsumTokenCheck;
using test_support::KelsumTokenClaims;
using test_support::KelsumTokenRefusal;
using test_support::MintKelsumToken;
using test_support::SignTokenParts;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kOtherKelsum[] = "ffeeddcc-bbaa-9988-7766-554433221100";
constexpr char kPrincipal[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr char kIssuer[] = "https://web.test";

std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

std::string Url(const std::string& text) { return Base64UrlEncode(MemRange(text.data(), text.size())); }

class KelsumTokenCheckTest : public ::testing::Test {
 protected:
  KelsumTokenClaims Claims(std::chrono::seconds lifetime = 3600s, const std::string& kelsum = kKelsum) const {
    return test_support::KelsumTokenClaimsAt(*clock_, lifetime, kIssuer, kPrincipal, kelsum, "workspace-1");
  }

  KelsumTokenRefusal Refusal(const SecureString& token) const { return check_.Check(Text(token), kKelsum).refusal; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  KelsumTokenCheck check_{test_support::TestKelsumTokenPublicKey(), clock_};
};

TEST_F(KelsumTokenCheckTest, AMintedTokenCarriesItsClaimsAndIsAccepted) {
  const KelsumTokenClaims claims = Claims();
  EXPECT_EQ(claims.issuedAt, 1'800'000'000);
  EXPECT_EQ(claims.expiresAt, 1'800'003'600);
  const SecureString token = MintKelsumToken(claims);
  const JsonWebToken parsed = JsonWebToken::Parse(Text(token));
  EXPECT_EQ(parsed.Algorithm(), "PS256");
  EXPECT_EQ(parsed.Subject(), kPrincipal);
  EXPECT_EQ(parsed.TextClaim("iss"), kIssuer);
  EXPECT_EQ(parsed.TextClaim("kelsum"), kKelsum);
  EXPECT_EQ(parsed.TextClaim("workspace"), "workspace-1");
  EXPECT_EQ(parsed.IntegerClaim("iat"), claims.issuedAt);
  EXPECT_EQ(parsed.IntegerClaim("exp"), claims.expiresAt);

  const test_support::KelsumTokenVerdict verdict = check_.Check(Text(token), kKelsum);
  EXPECT_EQ(verdict.refusal, KelsumTokenRefusal::None) << ToString(verdict.refusal);
  EXPECT_EQ(verdict.claims, claims);
  EXPECT_NE(Text(MintKelsumToken(Claims(3601s))), Text(token));
}

TEST_F(KelsumTokenCheckTest, ATokenExpiresOnTheChecksClockAtItsExpirySecond) {
  const SecureString token = MintKelsumToken(Claims(60s));
  clock_->Advance(59s);
  EXPECT_EQ(Refusal(token), KelsumTokenRefusal::None);
  clock_->Advance(999ms);
  EXPECT_EQ(Refusal(token), KelsumTokenRefusal::None) << "still short of the expiry second";
  clock_->Advance(1ms);
  EXPECT_EQ(Refusal(token), KelsumTokenRefusal::Expired);
  EXPECT_EQ(Refusal(MintKelsumToken(Claims(0s))), KelsumTokenRefusal::Expired);
}

TEST_F(KelsumTokenCheckTest, ForgedMalformedAndForeignTokensAreRefusedForWhatTheyAre) {
  const SecureString good = MintKelsumToken(Claims());
  const std::string text = Text(good);
  const size_t firstDot = text.find('.');
  const size_t lastDot = text.rfind('.');
  const std::string header = text.substr(0, firstDot);
  const std::string claims = text.substr(firstDot + 1, lastDot - firstDot - 1);
  const std::string signature = text.substr(lastDot + 1);

  const SecureString otherPrivate(CreateRSACryptoHelperWithNewKey(KelsumVersion::V4)->ExportKeyPair().second);
  const std::string claimsJson = Base64UrlDecode(claims);
  std::string raised = claimsJson;
  raised.replace(raised.find("\"exp\":1800003600"), 16, "\"exp\":1900003600");

  const struct {
    const char* name;
    std::string token;
    KelsumTokenRefusal refusal;
  } cases[] = {
      {"another key's signature", Text(MintKelsumToken(Claims(), otherPrivate)), KelsumTokenRefusal::Signature},
      {"claims changed after signing", header + "." + Url(raised) + "." + signature, KelsumTokenRefusal::Signature},
      {"no signature", header + "." + claims + ".", KelsumTokenRefusal::Signature},
      {"a cut signature", header + "." + claims + "." + signature.substr(8), KelsumTokenRefusal::Signature},
      {"no algorithm", Url("{\"typ\":\"JWT\"}") + "." + claims + "." + signature, KelsumTokenRefusal::Signature},
      {"algorithm none", Url("{\"alg\":\"none\"}") + "." + claims + ".", KelsumTokenRefusal::Signature},
      {"another algorithm, signed", Text(SignTokenParts("{\"alg\":\"RS256\"}", claimsJson)),
       KelsumTokenRefusal::Signature},
      {"another kelsum", Text(MintKelsumToken(Claims(3600s, kOtherKelsum))), KelsumTokenRefusal::OtherKelsum},
      {"expired and foreign", Text(MintKelsumToken(Claims(0s, kOtherKelsum))), KelsumTokenRefusal::Expired},
      {"no token", "kelsum-token", KelsumTokenRefusal::NotAToken},
      {"empty", "", KelsumTokenRefusal::NotAToken},
      {"signed, no subject",
       Text(SignTokenParts("{\"alg\":\"PS256\"}", R"({"iss":"i","kelsum":")" + std::string(kKelsum) +
                                                      R"(","workspace":"w","iat":1,"exp":1900000000})")),
       KelsumTokenRefusal::NotAToken},
      {"signed, expiry as text",
       Text(SignTokenParts("{\"alg\":\"PS256\"}", R"({"iss":"i","sub":"p","kelsum":")" + std::string(kKelsum) +
                                                      R"(","workspace":"w","iat":1,"exp":"1900000000"})")),
       KelsumTokenRefusal::NotAToken},
      {"signed, no kelsum",
       Text(SignTokenParts("{\"alg\":\"PS256\"}",
                           R"({"iss":"i","sub":"p","workspace":"w","iat":1,"exp":1900000000})")),
       KelsumTokenRefusal::NotAToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_.Check(c.token, kKelsum).refusal, c.refusal) << c.name;
  }
  EXPECT_EQ(Refusal(good), KelsumTokenRefusal::None) << "the parts above came from an accepted token";
}

// The hub's "SessionService" over TLS with the hub's clock under the test's
// hand, reached through the real session proxy.
class HubKelsumLoginTest : public ::testing::Test {
 protected:
  HubKelsumLoginTest() {
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum, kOtherKelsum};
    options.tokenTime = clock_;
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    ActorRef service = client_->Service("SessionService");
    proxy_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "SessionProxy",
                                             [service] { return CreateSessionProxy(service); });
  }

  std::string Login(const SecureString& token) { return CallExternal(0, proxy_, &SessionProxyBase::Login, token); }

  KelsumTokenClaims Claims(std::chrono::seconds lifetime, const std::string& kelsum = kKelsum) const {
    return test_support::KelsumTokenClaimsAt(*clock_, lifetime, kIssuer, kPrincipal, kelsum, "workspace-1");
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef proxy_;
};

TEST_F(HubKelsumLoginTest, AMintedTokenOpensASessionForItsPrincipal) {
  const std::string session = Login(MintKelsumToken(Claims(600s)));
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(JsonWebToken::Parse(session).Subject(), kPrincipal);
}

TEST_F(HubKelsumLoginTest, ExpiredForgedAndOtherKelsumTokensAreRefusedAlike) {
  LogCapture root("");
  const SecureString expiring = MintKelsumToken(Claims(60s));
  ASSERT_FALSE(Login(expiring).empty());
  std::string forged = Text(MintKelsumToken(Claims(600s)));
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  const SecureString otherPrivate(CreateRSACryptoHelperWithNewKey(KelsumVersion::V4)->ExportKeyPair().second);
  clock_->Advance(60s);
  const struct {
    const char* name;
    SecureString token;
  } cases[] = {
      {"expired on the hub's clock", expiring},
      {"a changed signature", SecureString(forged)},
      {"signed with another key", MintKelsumToken(Claims(600s), otherPrivate)},
      {"issued for another kelsum of this hub", MintKelsumToken(Claims(600s, kOtherKelsum))},
      {"no token at all", SecureString("kelsum-token")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { Login(c.token); }), "Unauthorized!") << c.name;
  }
  const SecureString fresh = MintKelsumToken(Claims(600s));
  const std::string session = Login(fresh);
  EXPECT_FALSE(session.empty()) << "a fresh token is still accepted";

  EXPECT_FALSE(root.Lines().empty());
  for (const auto& [priority, line] : root.Lines()) {
    for (const auto& c : cases) {
      if (!c.token.empty()) {
        EXPECT_EQ(line.find(Text(c.token)), std::string::npos) << c.name << " in: " << line;
      }
    }
    for (const std::string& secret : {Text(fresh), session}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "a secret in: " << line;
    }
  }
}

}  // namespace
