#include "Common/Utils/DottedName.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "Common/Utils/Utf8.h"

namespace {

TEST(DottedNameTest, StripExtensionAndGetExtension) {
  const struct {
    const char* text;
    const char* stripped;
    const char* extension;
  } kCases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {"README", "README", "README"},
      {"ends.", "ends", ""},
      {".hidden", "", "hidden"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StripExtension(c.text), c.stripped) << c.text;
    EXPECT_EQ(GetExtension(c.text), c.extension) << c.text;
  }
}

TEST(DottedNameTest, ToLowerCopyLowersAsciiOnlyInTheDefaultLocale) {
  EXPECT_EQ(ToLowerCopy("MiXeD.Name-42"), "mixed.name-42");
  EXPECT_EQ(ToLowerCopy("\xC3\x84"), "\xC3\x84");  // UTF-8 bytes pass unchanged
}

TEST(DottedNameTest, SplitAtFirstDot) {
  using Halves = std::pair<std::string, std::string>;
  const struct {
    const char* text;
    Halves expected;
  } kCases[] = {
      {"Alpha.Beta.Gamma", {"alpha", "beta.gamma"}},
      {"Team.Kelsum", {"team", "kelsum"}},
      {"a.b", {"a", "b"}},
      {".hidden", {"", ""}},
      {"name.", {"", ""}},
      {"name", {"", ""}},
      {"", {"", ""}},
      {"a..b", {"a", ".b"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitAtFirstDot(c.text), c.expected) << c.text;
  }
}

TEST(Utf8Test, ToLowerMapsEveryCharacterWithALowerCaseForm) {
  const struct {
    const char* text;
    const char* expected;
  } kCases[] = {
      {"INFO", "info"},
      {"Debug", "debug"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ -> äöü
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ -> σα
      {"\xC3\x9F 42 \xE6\x97\xA5", "\xC3\x9F 42 \xE6\x97\xA5"},  // ß, digits, 日 have no other form
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf8ToLower(c.text), c.expected) << c.text;
  }
}

// Names that differ in a byte of no sequence stay apart; the hash of names
// alone takes every such sequence as "?", as every client of a kelsum does.
TEST(Utf8Test, ToLowerKeepsBytesOfNoSequenceWhereTheNameHashMarksThem) {
  const struct {
    std::string text;
    std::string lower;
    std::string hashed;
  } kCases[] = {
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "a?b"},
      {"\xC3", "\xC3", "?"},  // truncated sequence
      {"\xC3\x89-\xFE", "\xC3\xA9-\xFE", "\xC3\xA9-?"},
      {"X\xC0\xAFY", "x\xC0\xAFy", "x?y"},
      {"\xED\xA0\x80", "\xED\xA0\x80", "?"},  // a surrogate's encoding
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf8ToLower(c.text), c.lower) << c.text;
    EXPECT_EQ(Utf8ToLowerForNameHash(c.text), c.hashed) << c.text;
  }
  EXPECT_NE(Utf8ToLower("\xC3\xA9-\xFF"), Utf8ToLower("\xC3\xA9-\xFE"));
  EXPECT_NE(Utf8ToLower("\xC3\xA9-\xFF"), Utf8ToLower("\xC3\xA9-?"));
}

}  // namespace
