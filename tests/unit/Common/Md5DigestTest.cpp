#include "Common/Utils/Md5Digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <utility>

#include "Common/Utils/TextUtils.h"

namespace {

MemRange Range(const std::string& text) { return MemRange(text.data(), text.size()); }

TEST(DigestTest, DigestTextOfKnownMd5Vectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "D4-1D-8C-D9-8F-00-B2-04-E9-80-09-98-EC-F8-42-7E"},
      {"a", "0C-C1-75-B9-C0-F1-B6-A8-31-C3-99-E2-69-77-26-61"},
      {"abc", "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72"},
      {"message digest", "F9-6B-69-7D-7C-B7-93-8D-52-5A-2F-31-AA-F1-61-D0"},
      {"The quick brown fox jumps over the lazy dog", "9E-10-7D-9D-37-2B-B6-82-6B-D8-1D-35-42-A4-19-D6"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(DigestText(Range(input)), digest) << input;
  }
  EXPECT_EQ(DigestText(MemRange()), "D4-1D-8C-D9-8F-00-B2-04-E9-80-09-98-EC-F8-42-7E");
}

// Every length from empty to past four blocks, through each padding case
// (the marker and length in the same block or in a block of their own),
// against the crypto library's MD5.
TEST(DigestTest, DigestOfEveryLengthMatchesTheCryptoLibrary) {
  std::string input;
  for (int length = 0; length <= 300; ++length) {
    unsigned char expected[16];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected, &size, EVP_md5(), nullptr), 1);
    ASSERT_EQ(size, 16u);
    EXPECT_EQ(DigestText(Range(input)), FormatHexBytes(expected, expected + 16, true, '-')) << length;
    input.push_back(static_cast<char>(length * 37 + 11));
  }
}

TEST(DigestTest, XorDigestIsOrderFreeAndSelfCancelling) {
  const std::string a = "first entry";
  const std::string b = "second entry";
  Digest forward{};
  XorDigestInto(Range(a), forward);
  XorDigestInto(Range(b), forward);
  Digest backward{};
  XorDigestInto(Range(b), backward);
  XorDigestInto(Range(a), backward);
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward, Digest{});

  Digest single{};
  XorDigestInto(Range("abc"), single);
  EXPECT_EQ(FormatDigest(single), "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72");
  XorDigestInto(Range("abc"), single);
  EXPECT_EQ(single, Digest{});
}

TEST(DigestTest, FormatDigestIsSixteenUpperCasePairs) {
  EXPECT_EQ(FormatDigest(Digest{}), "00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00");
  Digest digest;
  for (size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<uint8_t>(0xA0 + i);
  }
  const std::string text = FormatDigest(digest);
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(text, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF");
}

}  // namespace
