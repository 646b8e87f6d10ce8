#include "Common/Utils/TextUtils.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/container_hash/hash.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "TempDir.h"

namespace {

// -- Sizes and durations --------------------------------------------------------

struct SizeCase {
  uint64_t bytes;
  bool decimal;
  const char* expected;
};

TEST(TextUtilsFormatSize, DividesOnlyWhileExact) {
  const SizeCase cases[] = {
      {0, false, "0B"},
      {1, false, "1B"},
      {1023, false, "1023B"},
      {1024, false, "1KiB"},
      {1536, false, "1536B"},
      {2048, false, "2KiB"},
      {1048576, false, "1MiB"},
      {1048577, false, "1048577B"},
      {1073741824, false, "1GiB"},
      {uint64_t{1} << 40, false, "1TiB"},
      {uint64_t{3} << 50, false, "3PiB"},
      {uint64_t{1} << 63, false, "8EiB"},
      {std::numeric_limits<uint64_t>::max(), false, "18446744073709551615B"},
      {0, true, "0B"},
      {1000, true, "1KB"},
      {1024, true, "1024B"},
      {1500, true, "1500B"},
      {5000000, true, "5MB"},
      {7000000000000000000ULL, true, "7EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSizeWithUnit(c.bytes, c.decimal), c.expected) << c.bytes << " " << c.decimal;
  }
}

TEST(TextUtilsFormatDuration, ScalesIntoUnitsAndDropsTinyFractions) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.50s"},
      {0.25, "250ms"},
      {0.0015, "1.50ms"},
      {0.000123456, "123.46us"},
      {3.004, "3s"},
      {0, "0s"},
      {60, "60s"},
      {0.9999999, "1000.00ms"},
      {1.999, "2.00s"},
      {0.0000000005, "0.50ns"},
      {0.000000000001, "0ns"},
      {1e-9, "1ns"},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(FormatDuration(seconds), expected) << seconds;
  }
}

TEST(TextUtilsFormatDuration, HugeAndNonFiniteValuesDoNotMisbehave) {
  EXPECT_EQ(FormatDuration(1e30), "1000000000000000019884624838656s");
  EXPECT_EQ(FormatDuration(std::numeric_limits<double>::infinity()), "infs");
}

TEST(TextUtilsHex, TwoUpperCaseDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(ToHexUpper(""), "");
  EXPECT_EQ(ToHexUpper(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017F80ABFF");
  EXPECT_EQ(ToHexUpper("Az"), "417A");
}

// -- Splitting and trimming -------------------------------------------------------

using Pieces = std::vector<std::string>;

TEST(TextUtilsTokenize, TrimsThenSplitsWithRunsCompressed) {
  EXPECT_EQ(Tokenize("  a  b c ", ' '), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(Tokenize("", ','), (Pieces{""}));
  EXPECT_EQ(Tokenize("a,,b", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(Tokenize("a,", ','), (Pieces{"a", ""}));
  EXPECT_EQ(Tokenize(",a", ','), (Pieces{"", "a"}));
  EXPECT_EQ(Tokenize("\t 0A01:1F90 00000000:0000 \n", ':'), (Pieces{"0A01", "1F90 00000000", "0000"}));
}

TEST(TextUtilsSplit, KeepsEmptyPiecesAndAddsOneForTrailingDelimiter) {
  EXPECT_EQ(SplitByDelimiter("1.2.3", '.'), (Pieces{"1", "2", "3"}));
  EXPECT_EQ(SplitByDelimiter("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(SplitByDelimiter("a,", ','), (Pieces{"a", ""}));
  EXPECT_EQ(SplitByDelimiter(",a", ','), (Pieces{"", "a"}));
  EXPECT_EQ(SplitByDelimiter(",", ','), (Pieces{"", ""}));
  EXPECT_EQ(SplitByDelimiter(" a ", ','), (Pieces{" a "}));
  EXPECT_TRUE(SplitByDelimiter("", ',').empty());
}

TEST(TextUtilsSplit, WideFormBehavesTheSame) {
  using WidePieces = std::vector<std::wstring>;
  EXPECT_EQ(SplitByDelimiter(std::wstring(L"a,,\u00e9,"), L','), (WidePieces{L"a", L"", L"\u00e9", L""}));
  EXPECT_TRUE(SplitByDelimiter(std::wstring(), L',').empty());
}

TEST(TextUtilsTrim, RemovesLeadingAndTrailingWhiteSpaceOnly) {
  EXPECT_EQ(Trim(" \t a b \n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("x"), "x");
}

TEST(TextUtilsAffixes, ComparesBytesAtEitherEnd) {
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_TRUE(StartsWith("abc", "abc"));
  EXPECT_FALSE(StartsWith("abc", "abcd"));
  EXPECT_FALSE(StartsWith("abc", "b"));
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_FALSE(EndsWith("abc", "zabc"));
  EXPECT_FALSE(EndsWith("abc", "ab"));
}

TEST(TextUtilsTruncate, CutsToTheLimitWithOptionalEllipsis) {
  EXPECT_EQ(TruncateText("abcdef", 5, true), "ab...");
  EXPECT_EQ(TruncateText("abcdef", 5, false), "abcde");
  EXPECT_EQ(TruncateText("abcdef", 6, true), "abcdef");
  EXPECT_EQ(TruncateText("abcdef", 100, false), "abcdef");
  EXPECT_EQ(TruncateText("abcdef", 3, true), "...");
  EXPECT_EQ(TruncateText("abcdef", 0, false), "");
}

TEST(TextUtilsTruncate, LimitBelowEllipsisNeverExceedsTheLimit) {
  for (uint64_t limit = 0; limit < 3; ++limit) {
    const std::string cut = TruncateText("abcdef", limit, true);
    EXPECT_EQ(cut.size(), limit);
  }
}

// -- Generated texts ----------------------------------------------------------------

TEST(TextUtilsRandom, DrawsLengthCharactersFromTheAlphabet) {
  EXPECT_EQ(RandomAlphanumericString(0), "");
  const std::string text = RandomAlphanumericString(5000);
  ASSERT_EQ(text.size(), 5000u);
  std::set<char> seen(text.begin(), text.end());
  for (const char c : seen) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  }
  // 5000 draws over 62 symbols miss one with negligible probability.
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_NE(RandomAlphanumericString(32), RandomAlphanumericString(32));
}

TEST(TextUtilsRandom, ThreadsDrawFromTheirOwnGenerators) {
  std::string first;
  std::string second;
  std::thread a([&] { first = RandomAlphanumericString(64); });
  std::thread b([&] { second = RandomAlphanumericString(64); });
  a.join();
  b.join();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
}

TEST(TextUtilsDigitPattern, RepeatsDigitsToLength) {
  EXPECT_EQ(MakeDigitPattern(0), "");
  EXPECT_EQ(MakeDigitPattern(3), "012");
  EXPECT_EQ(MakeDigitPattern(12), "012345678901");
}

TEST(TextUtilsWideBuffer, CopiesAndTerminatesWithinCapacity) {
  wchar_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(CopyToWideBuffer(buffer, 8, L"abc"), 3u);
  EXPECT_EQ(std::wstring(buffer), L"abc");
  EXPECT_EQ(CopyToWideBuffer(buffer, 4, L"abcdef"), 3u);
  EXPECT_EQ(std::wstring(buffer), L"abc");
  EXPECT_EQ(buffer[4], L'#');
  EXPECT_EQ(CopyToWideBuffer(buffer, 1, L"abc"), 0u);
  EXPECT_EQ(buffer[0], L'\0');
  buffer[0] = L'#';
  EXPECT_EQ(CopyToWideBuffer(buffer, 0, L"abc"), 0u);
  EXPECT_EQ(buffer[0], L'#');
}

// -- Parsing -------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  bool ok;
  uint64_t value;
};

TEST(TextUtilsParse, UInt32AcceptsOnlyWholeNumbersThatFit) {
  const ParseCase cases[] = {
      {"0", true, 0},           {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"", false, 0},
      {"+7", true, 7},          {"-1", true, 4294967295u},
      {" 7", false, 0},         {"7 ", false, 0},
      {"7a", false, 0},         {"0x10", false, 0},
      {"+", false, 0},          {"-", false, 0},
      {"007", true, 7},         {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t out = 12345;
    EXPECT_EQ(TryParseUInt32(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(TextUtilsParse, UInt64AcceptsOnlyWholeNumbersThatFit) {
  const ParseCase cases[] = {
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"4294967296", true, 4294967296ULL},
      {"-1", true, 18446744073709551615ULL},
      {"", false, 0},
      {"12 34", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t out = 0;
    EXPECT_EQ(TryParseUInt64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(TextUtilsParse, DoesNotReadPastTheView) {
  const std::string text = "12345";
  uint32_t out = 0;
  ASSERT_TRUE(TryParseUInt32(std::string_view(text).substr(0, 2), out));
  EXPECT_EQ(out, 12u);
}

// -- Floating point and hashing ----------------------------------------------------

TEST(TextUtilsCompare, ToleranceScalesWithMagnitude) {
  constexpr double kEps = 1e-9;
  EXPECT_TRUE(ApproximatelyEqual(1e9, 1e9 + 0.5, kEps));
  EXPECT_FALSE(ApproximatelyEqual(1.0, 1.1, kEps));
  EXPECT_TRUE(EssentiallyEqual(1.0, 1.0, kEps));
  // Relative to the larger operand the gap is tolerated, relative to the
  // smaller one it is not.
  EXPECT_TRUE(ApproximatelyEqual(100.0, 90.0, 0.1));
  EXPECT_FALSE(EssentiallyEqual(100.0, 90.0, 0.1));
  EXPECT_TRUE(DefinitelyGreaterThan(1.1, 1.0, kEps));
  EXPECT_FALSE(DefinitelyGreaterThan(1e9 + 0.5, 1e9, kEps));
  EXPECT_TRUE(DefinitelyLessThan(1.0, 1.1, kEps));
  EXPECT_FALSE(DefinitelyLessThan(1.1, 1.0, kEps));
  // The gauge's quantile test: 0.99 is not definitely greater than 0.99.
  const double eps52 = std::ldexp(1.0, -52);
  EXPECT_FALSE(DefinitelyGreaterThan(99.0 / 100.0, 0.99, eps52));
  EXPECT_TRUE(DefinitelyGreaterThan(199.0 / 200.0, 0.99, eps52));
}

TEST(TextUtilsHash, EqualsBoostHashCombineAndWidensSmallValues) {
  const uint64_t seeds[] = {0, 1, 0x9e3779b9ULL, ~uint64_t{0}};
  const uint64_t values[] = {0, 1, 12345, uint64_t{1} << 40, ~uint64_t{0}};
  for (const uint64_t seed : seeds) {
    for (const uint64_t value : values) {
      std::size_t combined = seed;
      boost::hash_combine(combined, value);
      EXPECT_EQ(MixHash64(seed, value), combined) << seed << " " << value;
    }
  }
  EXPECT_EQ(MixHash64(uint64_t{7}, uint32_t{0xffffffff}), MixHash64(uint64_t{7}, uint64_t{0xffffffff}));
  EXPECT_NE(MixHash64(MixHash64(0, uint64_t{1}), uint64_t{2}), MixHash64(MixHash64(0, uint64_t{2}), uint64_t{1}));
}

// -- Local machine probes -----------------------------------------------------------

class TextUtilsDirectoryTest : public ::testing::Test {
 protected:
  // Gives the owner back what a test took away, so that the directory goes.
  void TearDown() override {
    ::chmod(root_.c_str(), 0700);
    boost::system::error_code ignored;
    boost::filesystem::permissions(root_ / "ro", boost::filesystem::owner_all, ignored);
  }

  TempDir temp_;
  boost::filesystem::path root_ = temp_.Path();
};

TEST_F(TextUtilsDirectoryTest, ProgramLocationIsThisTestProgram) {
  const boost::filesystem::path location = GetProgramLocation();
  EXPECT_TRUE(boost::filesystem::is_regular_file(location));
  EXPECT_FALSE(boost::filesystem::is_symlink(boost::filesystem::symlink_status(location)));
  EXPECT_EQ(location.filename(), "CommonTests");
}

TEST_F(TextUtilsDirectoryTest, ExistingDirectory) {
  EXPECT_TRUE(IsExistingDirectory(root_));
  EXPECT_FALSE(IsExistingDirectory(root_ / "missing"));
  std::ofstream(root_ / "file").put('x');
  EXPECT_FALSE(IsExistingDirectory(root_ / "file"));
}

TEST_F(TextUtilsDirectoryTest, WritableDirectoryProbeLeavesNothingBehind) {
  EXPECT_TRUE(IsWritableDirectory(root_));
  EXPECT_TRUE(boost::filesystem::is_empty(root_));
  EXPECT_FALSE(IsWritableDirectory(root_ / "missing"));
  std::ofstream(root_ / "file").put('x');
  EXPECT_FALSE(IsWritableDirectory(root_ / "file"));
  // A probe left over from an earlier run still counts as writable and is cleaned up.
  boost::filesystem::create_directories(root_ / "___orvik_writable_dir_test_" / "inner");
  EXPECT_TRUE(IsWritableDirectory(root_));
  EXPECT_FALSE(boost::filesystem::exists(root_ / "___orvik_writable_dir_test_"));
}

TEST_F(TextUtilsDirectoryTest, DirectoryRefusingNewEntriesIsNotWritable) {
  // No one may create entries in the process file system, the super-user included.
  EXPECT_FALSE(IsWritableDirectory("/proc"));
}

TEST_F(TextUtilsDirectoryTest, ReadOnlyDirectoryIsNotWritable) {
  // Permission bits do not bind the super-user, so the probes run in a child
  // process that first gives up every privilege (user and groups nobody).
  // The open directory shows that the child can write where it may.
  const auto readOnly = root_ / "ro";
  const auto open = root_ / "open";
  boost::filesystem::create_directory(readOnly);
  boost::filesystem::create_directory(open);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
          std::fputs("could not drop privileges\n", stderr);
          std::_Exit(2);
        }
        std::fprintf(stderr, "read-only=%d open=%d\n", IsWritableDirectory(readOnly) ? 1 : 0,
                     IsWritableDirectory(open) ? 1 : 0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "read-only=0 open=1");
  EXPECT_TRUE(boost::filesystem::is_empty(readOnly));
  EXPECT_TRUE(boost::filesystem::is_empty(open));
}

TEST_F(TextUtilsDirectoryTest, CreateAndRemoveManyDirectories) {
  const std::vector<boost::filesystem::path> paths = {root_ / "a" / "b" / "c", root_ / "d"};
  CreateAllDirectories(paths);
  EXPECT_TRUE(boost::filesystem::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(boost::filesystem::is_directory(root_ / "d"));
  std::ofstream(root_ / "d" / "file").put('x');
  RemoveAllDirectories({root_ / "a", root_ / "d"});
  EXPECT_TRUE(boost::filesystem::is_empty(root_));
}

TEST_F(TextUtilsDirectoryTest, CreateStopsAtTheFailingPath) {
  std::ofstream(root_ / "file").put('x');
  EXPECT_THROW(CreateAllDirectories({root_ / "first", root_ / "file" / "sub", root_ / "never"}),
               boost::filesystem::filesystem_error);
  EXPECT_TRUE(boost::filesystem::is_directory(root_ / "first"));
  EXPECT_FALSE(boost::filesystem::exists(root_ / "never"));
}

TEST(TextUtilsHex, FormatHexBytesCases) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  struct Case {
    size_t count;
    bool upper;
    char separator;
    const char* text;
  };
  const Case cases[] = {
      {2, true, ':', "0A:FF"}, {2, false, '\0', "0aff"}, {4, false, ' ', "0a ff 00 5c"},
      {1, true, ':', "0A"},    {0, true, ':', ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHexBytes(bytes, bytes + c.count, c.upper, c.separator), c.text);
  }
}

}  // namespace
