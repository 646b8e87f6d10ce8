#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Common/Exceptions.h"
#include "Platform/Base64.h"
#include "Session/JsonWebToken.h"
#include "ThrownBy.h"

namespace {

std::string Part(const std::string& json) { return Base64UrlEncode(MemRange(json.data(), json.size())); }

// A header and claims in the spacing and key order of some other encoder,
// and a signature part: what a re-encoding of the parsed parts would change.
const std::string kHeader = Part("{ \"typ\":\"JWT\",  \"alg\":\"RS256\" }");
const std::string kClaims = Part("{\"sub\":\"user-17\",\n \"exp\": 1.5e9, \"aud\":[\"hub\"]}");
const std::string kSignature = "c2lnbmF0dXJlLWJ5dGVz";

TEST(JsonWebTokenTest, TheReceivedTextIsKeptByteForByte) {
  const std::string text = kHeader + "." + kClaims + "." + kSignature;
  const JsonWebToken token = JsonWebToken::Parse(text);
  EXPECT_EQ(std::string(token.Compact().data(), token.Compact().size()), text);
  EXPECT_EQ(token.Subject(), "user-17");
  EXPECT_FALSE(token.Empty());
}

TEST(JsonWebTokenTest, ATokenWithoutASubjectOrSignatureHasAnEmptyOne) {
  const struct {
    std::string claims;
    std::string subject;
  } cases[] = {
      {Part("{}"), ""},
      {Part("{\"sub\":42}"), ""},
      {Part("{\"sub\":\"\"}"), ""},
      {Part("{\"sub\":\"a\\u00e9\"}"), "a\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonWebToken::Parse(kHeader + "." + c.claims + ".").Subject(), c.subject) << c.claims;
  }
}

TEST(JsonWebTokenTest, ClaimsAreReadByTheirTypeAndTheSignedPartAsReceived) {
  const std::string claims = Part(R"({"iss":"https://web.test","exp":1800000000,"iat":-5,"big":9223372036854775808,)"
                                  R"("frac":1.5,"flag":true,"list":[1],"nothing":null,"num":"12"})");
  const std::string text = kHeader + "." + claims + "." + kSignature;
  const JsonWebToken token = JsonWebToken::Parse(text);
  EXPECT_EQ(token.Algorithm(), "RS256");
  EXPECT_EQ(token.SigningInput(), kHeader + "." + claims);
  EXPECT_EQ(std::string(token.Signature().data(), token.Signature().size()), "signature-bytes");
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<int64_t> integer;
  } cases[] = {
      {"iss", "https://web.test", std::nullopt},
      {"exp", std::nullopt, 1800000000},
      {"iat", std::nullopt, -5},
      {"big", std::nullopt, std::nullopt},
      {"frac", std::nullopt, std::nullopt},
      {"flag", std::nullopt, std::nullopt},
      {"list", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
      {"num", "12", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token.TextClaim(c.name), c.text) << c.name;
    EXPECT_EQ(token.IntegerClaim(c.name), c.integer) << c.name;
  }
  const JsonWebToken none = JsonWebToken::Parse(Part("{\"alg\":7}") + "." + Part("{}") + ".");
  EXPECT_EQ(none.Algorithm(), "");
  EXPECT_TRUE(none.Signature().empty());
  EXPECT_TRUE(JsonWebToken().SigningInput().empty());
  EXPECT_TRUE(JsonWebToken().Signature().empty());
}

TEST(JsonWebTokenTest, AnythingElseIsNotAValidJwtAndTheErrorHoldsNoPartOfIt) {
  const std::string secret = Part("{\"sub\":\"secret-subject\"}");
  const std::string cases[] = {
      "",
      "..",
      secret,
      kHeader + "." + secret,
      kHeader + "." + secret + "." + kSignature + ".x",
      "." + secret + "." + kSignature,
      kHeader + ".." + kSignature,
      kHeader + "." + secret + "." + "sig=",
      kHeader + "." + secret + "+" + "." + kSignature,
      kHeader + "." + secret + "." + "a",
      Part("[1]") + "." + secret + "." + kSignature,
      kHeader + "." + Part("\"text\"") + "." + kSignature,
      kHeader + "." + Part("{\"sub\":") + "." + kSignature,
      kHeader + "." + Part("{\"sub\":\"x\"} trailing") + "." + kSignature,
  };
  for (const std::string& text : cases) {
    const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { JsonWebToken::Parse(text); });
    EXPECT_EQ(thrown.message, "Not a valid JWT") << text;
    EXPECT_EQ(thrown.what.find("secret"), std::string::npos) << thrown.what;
    EXPECT_EQ(thrown.what.find(secret), std::string::npos) << thrown.what;
    for (const std::string& extra : thrown.extras) {
      EXPECT_EQ(extra.find(secret), std::string::npos) << extra;
    }
  }
}

}  // namespace
