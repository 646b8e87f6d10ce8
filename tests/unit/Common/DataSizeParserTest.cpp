#include "Common/Utils/DataSizeParser.h"

#include <list>
#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using Mode = DataSizeParser::Mode;

constexpr Mode kAllModes[] = {Mode::Auto, Mode::Binary, Mode::Decimal};

struct ValidCase {
  const char* text;
  Mode mode;
  uint64_t expected;
};

TEST(DataSizeParserTest, ParsesNumbersWithOptionalUnits) {
  const ValidCase cases[] = {
      {"1K", Mode::Auto, 1000},
      {"1K", Mode::Decimal, 1000},
      {"1K", Mode::Binary, 1024},
      {"1KB", Mode::Auto, 1000},
      {"1KB", Mode::Binary, 1024},
      {"1KiB", Mode::Auto, 1024},
      {"1kib", Mode::Auto, 1024},
      {"1KIB", Mode::Binary, 1024},
      {"64k", Mode::Auto, 64000},
      {"10 MB", Mode::Auto, 10000000},
      {"10 mb", Mode::Decimal, 10000000},
      {"  5   GiB  ", Mode::Auto, 5368709120ULL},
      {"1G", Mode::Binary, 1073741824ULL},
      {"2T", Mode::Decimal, 2000000000000ULL},
      {"1PiB", Mode::Auto, 1ULL << 50},
      {"15EiB", Mode::Auto, 15ULL << 60},
      {"18EB", Mode::Auto, 18000000000000000000ULL},
      {"18446744073709551615", Mode::Auto, 18446744073709551615ULL},
      {"18446744073709551615B", Mode::Binary, 18446744073709551615ULL},
      {"007", Mode::Auto, 7},
      {"0Y", Mode::Auto, 0},
      {"0ZiB", Mode::Binary, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataSizeParser::ParseInternal(c.text, c.mode), c.expected)
        << "'" << c.text << "' mode " << static_cast<int>(c.mode);
  }
}

TEST(DataSizeParserTest, PlainBytesAndZeroesAreTheSameInEveryMode) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"0", 0}, {"0K", 0}, {"", 0}, {"   ", 0}, {"10", 10}, {"10B", 10}, {"10 b", 10}, {" 10 ", 10},
  };
  for (const Mode mode : kAllModes) {
    for (const auto& [text, expected] : cases) {
      EXPECT_EQ(DataSizeParser::ParseInternal(text, mode), expected)
          << "'" << text << "' mode " << static_cast<int>(mode);
    }
  }
}

struct InvalidCase {
  std::string text;
  Mode mode;
  const char* message;
  bool text_as_argument;
};

// The failure's original message and extra values, as the wrapper carries them.
void ExpectRefused(const InvalidCase& c) {
  SCOPED_TRACE("'" + c.text + "'");
  try {
    DataSizeParser::ParseInternal(c.text, c.mode);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgumentException& e) {
    const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_STREQ(wrapper->GetOriginalMessage(), c.message);
    const std::list<std::string> expectedArguments =
        c.text_as_argument ? std::list<std::string>{c.text} : std::list<std::string>{};
    EXPECT_EQ(wrapper->AdditionalArguments(), expectedArguments);
    EXPECT_NE(std::string(wrapper->File()).find("Common/Utils/DataSizeParser"), std::string::npos);
  }
}

TEST(DataSizeParserTest, RefusesMalformedTextsWithTheirReason) {
  const char* kDouble = "DataSizeParser doesn't support input in double format";
  const char* kInput = "Invalid input: ";
  const char* kBase = "Invalid base: ";
  const char* kSuffix = "Invalid suffix: ";
  const char* kBinary = "Decimal parse requested but binary value was supplied: ";
  const InvalidCase cases[] = {
      {"1.5G", Mode::Auto, kDouble, false},
      {".", Mode::Binary, kDouble, false},
      {"1 . 5", Mode::Auto, kDouble, false},
      {"-5", Mode::Auto, kInput, true},
      {"+5", Mode::Auto, kInput, true},
      {"5\t", Mode::Auto, kInput, true},
      {"\t5", Mode::Auto, kInput, true},
      {"5 5", Mode::Auto, kInput, true},
      {"5K 5", Mode::Auto, kInput, true},
      {"5K5", Mode::Auto, kInput, true},
      {"5 K B", Mode::Auto, kInput, true},
      {"5_K", Mode::Auto, kInput, true},
      {std::string("5\0K", 3), Mode::Auto, kInput, true},
      {"5\xE9", Mode::Auto, kInput, true},
      {"KB", Mode::Auto, kBase, true},
      {"  k", Mode::Binary, kBase, true},
      {"18446744073709551616", Mode::Auto, kBase, true},
      {"99999999999999999999999K", Mode::Auto, kBase, true},
      {"1Ki", Mode::Auto, kSuffix, true},
      {"1BB", Mode::Auto, kSuffix, true},
      {"1Bi", Mode::Auto, kSuffix, true},
      {"1KXB", Mode::Auto, kSuffix, true},
      {"1KiBs", Mode::Auto, kSuffix, true},
      {"1KBB", Mode::Auto, kSuffix, true},
      {"1KiX", Mode::Auto, kSuffix, true},
      {"1KiB", Mode::Decimal, kBinary, true},
      {"1 gib", Mode::Decimal, kBinary, true},
      {"1X", Mode::Auto, "Invalid input", false},
      {"1XB", Mode::Auto, "Invalid input", false},
      {"1XiB", Mode::Binary, "Invalid input", false},
  };
  for (const auto& c : cases) {
    ExpectRefused(c);
  }
}

TEST(DataSizeParserTest, RefusesSizesThatDoNotFitOnceScaled) {
  const InvalidCase cases[] = {
      {"1Z", Mode::Auto, "Invalid base: ", true},
      {"1YiB", Mode::Auto, "Invalid base: ", true},
      {"16EiB", Mode::Auto, "Invalid base: ", true},
      {"19EB", Mode::Auto, "Invalid base: ", true},
      {"18446744073709551615K", Mode::Binary, "Invalid base: ", true},
  };
  for (const auto& c : cases) {
    ExpectRefused(c);
  }
}

TEST(DataSizeParserTest, ScaleFromSuffixFollowsTheUnitLetters) {
  const char letters[] = "BKMGTPEZY";
  for (uint32_t scale = 0; scale < 9; ++scale) {
    EXPECT_EQ(DataSizeParser::ScaleFromSuffix(letters[scale]), scale);
    EXPECT_EQ(DataSizeParser::ScaleFromSuffix(static_cast<char>(std::tolower(letters[scale]))), scale);
  }
  for (const char c : {'X', 'i', '1', ' ', '\0', '\xff'}) {
    EXPECT_THROW(DataSizeParser::ScaleFromSuffix(c), InvalidArgumentException) << int(c);
  }
}

}  // namespace
