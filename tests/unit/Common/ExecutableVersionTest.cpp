/*
 * Checks how SemVer parses, prints, orders and compares three-part version numbers, and how the
 * errors it raises look to a catcher. Text goes through two checks: first the number of pieces,
 * which fails with the project's own InvalidArgumentException, then the conversion of each piece,
 * which fails with the plain standard exceptions. The later tests pin the current version constant
 * and the exception that carries a peer's version. Each test builds its own values, so order does
 * not matter.
 */
#include "Common/BasicTypes/ExecutableVersion.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using ExecutableVersion::SemVer;

TEST(ExecutableVersionTest, ParsesThreeNumbers) {
  // Major and minor keep only the low 8 bits of the parsed number: 256 is 0x100 and becomes 0, -1
  // becomes 255. Build keeps 32 bits, so -1 becomes 4294967295.
  const struct {
    const char* text;
    unsigned major, minor;
    uint32_t build;
  } kCases[] = {
      {"2.5.12", 2, 5, 12},   {"2.5.12.", 2, 5, 12},  // no empty piece after a final "."
      {" 2.5.12", 2, 5, 12},                          // leading blanks skipped
      {"2.5.12x", 2, 5, 12},                          // trailing non-digits ignored
      {"2. 5.+12", 2, 5, 12},                         // each piece read like stoi
      {"256.1.1", 0, 1, 1},                           // cut to 8 bits
      {"-1.0.0", 255, 0, 0},  {"1.2.-1", 1, 2, 4294967295u}, {"0.0.2147483647", 0, 0, 2147483647u},
  };
  for (const auto& c : kCases) {
    const SemVer version(c.text);
    EXPECT_EQ(version.Major(), c.major) << c.text;
    EXPECT_EQ(version.Minor(), c.minor) << c.text;
    EXPECT_EQ(version.Build(), c.build) << c.text;
  }
}

TEST(ExecutableVersionTest, PrintsDecimalNumbersJoinedByDots) {
  EXPECT_EQ(SemVer("2.5.12").ToString(), "2.5.12");
  // The largest 8-bit major must come out as digits, not as the single character with that code.
  EXPECT_EQ(SemVer(255, 0, 4294967295u).ToString(), "255.0.4294967295");
  std::ostringstream stream;
  stream << SemVer(1, 2, 3);
  EXPECT_EQ(stream.str(), "1.2.3");
  EXPECT_EQ(SemVer().ToString(), "0.0.0");
  // A version parsed from "0.0.0" therefore cannot be told apart from the unknown one.
  EXPECT_EQ(UnknownSemVer, SemVer(0, 0, 0));
}

TEST(ExecutableVersionTest, WrongNumberOfPiecesIsRejected) {
  for (const char* text : {"2.5", "2.5.12.4", "", "7"}) {
    try {
      // Braces matter: with parentheses this would declare a function with a parameter named text,
      // and nothing would be parsed.
      SemVer version{std::string(text)};
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Unrecognised semantic version format") << text;
      // A cast to a reference throws std::bad_cast if the exception was raised without the
      // wrapper, which fails the test.
      const auto& details = dynamic_cast<const ExceptionWrapperBase&>(e);
      EXPECT_THAT(details.AdditionalArguments(), ::testing::ElementsAre(text));
    }
  }
}

TEST(ExecutableVersionTest, PieceErrorsAreTheStandardConversionErrors) {
  // Each text has three pieces, so the count check passes; "2..5" then fails on its empty middle
  // piece.
  for (const char* text : {"2..5", "a.b.c", "2.5.x"}) {
    try {
      SemVer version{std::string(text)};
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "stoi") << text;
    }
  }
  try {
    // 99999999999 is above 2147483647, the largest int, so the conversion itself overflows.
    SemVer version{std::string("2.5.99999999999")};
    ADD_FAILURE() << "accepted an eleven-digit build";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi");
  }
}

TEST(ExecutableVersionTest, OrderIsMajorThenMinorThenBuild) {
  const SemVer version("2.5.12");
  EXPECT_LT(version, SemVer("2.6.0"));
  EXPECT_GT(version, SemVer("2.5.11"));
  EXPECT_LT(version, SemVer("3.0.0"));
  // A larger minor and build cannot outweigh a smaller major.
  EXPECT_GT(version, SemVer("1.200.2000000000"));
  EXPECT_LE(version, SemVer("2.5.12"));
  EXPECT_GE(version, SemVer("2.5.12"));
  EXPECT_EQ(version, SemVer(2, 5, 12));
  EXPECT_NE(version, SemVer(2, 5, 13));
  EXPECT_LT(SemVer(1, 255, 0), SemVer(2, 0, 0));  // unsigned, not sign-extended
}

TEST(ExecutableVersionTest, CompareLooksAtMajorAndMinorOnly) {
  const SemVer version("2.5.12");
  // The result is a code, not a signed difference: 0 for the same major and minor, 1 when this
  // version is newer, 2 when the other is. Testing its sign would take "older" for "newer".
  const struct {
    const char* other;
    int expected;
  } kCases[] = {
      {"2.5.1", 0}, {"2.5.99999", 0}, {"2.4.100", 1}, {"1.9.0", 1}, {"3.0.0", 2}, {"2.6.0", 2},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(version.Compare(SemVer(c.other)), c.expected) << c.other;
  }
}

TEST(ExecutableVersionTest, DevelopmentBuilds) {
  // The accepted builds are no open range: 65000 and 65535 count, while 65001 between them does
  // not.
  EXPECT_TRUE(SemVer("2.5.65535").IsDevelopmentBuild());
  EXPECT_TRUE(SemVer("2.5.65000").IsDevelopmentBuild());
  EXPECT_FALSE(SemVer("2.5.65001").IsDevelopmentBuild());
  EXPECT_FALSE(SemVer("2.5.0").IsDevelopmentBuild());
}

TEST(ExecutableVersionTest, CurrentVersionTextMatchesItsNumbers) {
  const auto& current = CurrentExecutableVersion;
  // Built from the numbers, so changing them without the text, or the reverse, fails here. This
  // form differs from ToString, which joins all three by dots.
  const std::string expected = std::to_string(current.version.Major()) + "." +
                               std::to_string(current.version.Minor()) + ", Build " +
                               std::to_string(current.version.Build());
  EXPECT_EQ(current.versionFull, expected);
  EXPECT_FALSE(current.productName.empty());
}

// The product's version, which the hub, the rendezvous service and other
// daemons' port finders read; the Python module's own version text is
// another matter.
TEST(ExecutableVersionTest, TheProductIsVersionThreeSevenBuild8299) {
  EXPECT_EQ(CurrentExecutableVersion.version, ExecutableVersion::SemVer(3, 7, 8299));
  EXPECT_EQ(CurrentExecutableVersion.versionFull, "3.7, Build 8299");
}

TEST(ExecutableVersionTest, ClientVersionExceptionCarriesBothVersions) {
  try {
    // The empty message selects the default text checked below, and the extra macro argument is
    // stored as the text "2.4.0".
    ORVIK_THROW(ClientVersionException("", SemVer(2, 5, 1), SemVer(2, 4, 0)), SemVer(2, 4, 0));
  } catch (const ClientVersionException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Incompatible client version.");
    EXPECT_EQ(e.OwnVersion(), SemVer(2, 5, 1));
    EXPECT_EQ(e.PeerVersion(), SemVer(2, 4, 0));
    EXPECT_THAT(dynamic_cast<const ExceptionWrapperBase&>(e).AdditionalArguments(), ::testing::ElementsAre("2.4.0"));
  }
  EXPECT_STREQ(ClientVersionException("Too old", SemVer(), SemVer()).what(), "Too old");
}

}  // namespace
