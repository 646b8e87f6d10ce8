/*
 * Checks the Base64 encoders and decoders against fixed pairs of bytes and text, and then against
 * each other by round trips. The standard form pads with '=' and its line-breaking encoder splits
 * long text, while the URL form has neither padding nor '+' and '/'. One further test checks how
 * Poco prints paths to a stream.
 */
#include <sstream>
#include <string>

#include <Poco/Path.h>
#include <gtest/gtest.h>

#include "Platform/Base64.h"

namespace {

MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  return bytes;
}

TEST(Base64Test, KnownEncodings) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } const cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const Case& c : cases) {
    // These inputs are far below the length of one line, so the line-breaking encoder and the
    // single-line one must agree.
    EXPECT_EQ(Base64Encode(Bytes(c.bytes)), c.standard);
    EXPECT_EQ(Base64EncodeSingleLine(Bytes(c.bytes)), c.standard);
    EXPECT_EQ(Base64UrlEncode(Bytes(c.bytes)), c.url);
    EXPECT_EQ(Base64Decode(c.standard), c.bytes);
    EXPECT_EQ(Base64UrlDecode(c.url), c.bytes);
  }
}

TEST(Base64Test, LinesBreakAfter72Characters) {
  const std::string bytes54(54, 'x');
  const std::string bytes55(55, 'x');
  const std::string encoded54 = Base64Encode(Bytes(bytes54));
  EXPECT_EQ(encoded54.size(), 72u);
  EXPECT_EQ(encoded54.find('\n'), std::string::npos);
  const std::string encoded55 = Base64Encode(Bytes(bytes55));
  // 54 bytes are 18 groups of three and fill 72 characters; the 55th adds a CRLF and a padded
  // group of four, 78 in all.
  ASSERT_EQ(encoded55.size(), 72u + 2 + 4);
  EXPECT_EQ(encoded55.substr(72, 2), "\r\n");
  EXPECT_EQ(encoded55.substr(0, 72), encoded54);
  EXPECT_EQ(Base64EncodeSingleLine(Bytes(bytes55)).size(), 76u);
  EXPECT_EQ(Base64Decode(encoded55), bytes55);
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  const std::string bytes = AllByteValues();
  EXPECT_EQ(Base64Decode(Base64Encode(Bytes(bytes))), bytes);
  EXPECT_EQ(Base64Decode(Base64EncodeSingleLine(Bytes(bytes))), bytes);
  EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(Bytes(bytes))), bytes);
  const std::string url = Base64UrlEncode(Bytes(bytes));
  EXPECT_EQ(url.find_first_of("+/=\r\n"), std::string::npos);
}

TEST(Base64Test, DecodingSkipsWhiteSpaceOnlyInTheStandardForm) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Base64Decode("Zm 9v\tYm\nFy"), "foobar");
  EXPECT_EQ(Base64UrlDecode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(Base64UrlDecode("Zm9v YmFy"), "foo");
}

TEST(Base64Test, DecodingStopsAtTheFirstFault) {
  // The valid "Ym" before the fault would give a 'b', but a group cut short by a fault yields
  // nothing.
  EXPECT_EQ(Base64Decode("Zm9vYm*y"), "foo");
  EXPECT_EQ(Base64Decode("*m9v"), "");
  // A lone fifth character carries six bits, too few for a byte.
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");
  // Each form rejects the two characters that belong to the other's alphabet.
  EXPECT_EQ(Base64UrlDecode("Zm9v+mFy"), "foo");
  EXPECT_EQ(Base64Decode("Zm9v-_Fy"), "foo");
}

TEST(PocoPathTextTest, PrintsInHostNotation) {
  std::ostringstream text;
  text << Poco::Path("/var/lib/orvik/", Poco::Path::PATH_UNIX) << "|" << Poco::Path("relative/file.txt");
  EXPECT_EQ(text.str(), "/var/lib/orvik/|relative/file.txt");
}

}  // namespace
