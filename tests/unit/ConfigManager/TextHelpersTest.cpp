/*
 * Tests conversions between UTF-8, wide text and UTF-16, comparison without regard to case, and
 * the local timestamp. Most conversion tests share kMixed, whose characters take one to four bytes
 * in UTF-8, and send it through a conversion and back. Malformed input has to raise
 * std::range_error, and the timestamp test switches the process's time zone for the length of a
 * scope.
 */
#include "ConfigManager/TextHelpers.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// "é" (2 bytes), "ß" (2 bytes), "€" (3 bytes), "😀" (4 bytes, a surrogate pair in UTF-16).
const std::string kMixed = "a\xC3\xA9\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(TextHelpersTest, CaseInsensitiveComparison) {
  EXPECT_EQ(Utf8ICompare("DataCache", "datacache"), 0);
  EXPECT_EQ(Utf8ICompare("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"), 0);  // ÉTÉ / été
  EXPECT_EQ(Utf8ICompare("abc", "abd"), -1);
  EXPECT_EQ(Utf8ICompare("ABD", "abc"), 1);
  // A text that is a prefix of the other sorts first, whatever the case of its letters.
  EXPECT_EQ(Utf8ICompare("ab", "ABC"), -1);
  EXPECT_EQ(Utf8ICompare("abc", "AB"), 1);
  EXPECT_EQ(Utf8ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(TextHelpersTest, CharacterCounts) {
  EXPECT_EQ(Utf8ToWide(""), 0u);
  EXPECT_EQ(Utf8ToWide("\xC3\xA9\xC3\xA9\xC3\xA9"), 3u);  // three characters, six bytes
  // Five characters in 1 + 2 + 2 + 3 + 4 = 12 bytes. The emoji counts once here, although it takes
  // two units in the wide text below.
  EXPECT_EQ(Utf8ToWide(kMixed), 5u);
}

TEST(TextHelpersTest, WideConversionsRoundTripAndRefuseBadBytes) {
  // The wide text holds UTF-16 units: the emoji is a surrogate pair.
  const std::wstring wide = FromUtf8(kMixed);
  EXPECT_EQ(wide, (std::wstring{L'a', 0xE9, 0xDF, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(ToUtf8(wide.c_str()), kMixed);
  EXPECT_EQ(ToUtf8(L""), "");
  try {
    // The valid start does not help: one bad byte fails the whole conversion, and no partial text
    // is returned.
    FromUtf8("ok\xFF\xFE");
    FAIL() << "no exception";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "wstring_convert::from_bytes");
  }
  const wchar_t bad[] = {0x110000, 0};  // beyond the last code point
  try {
    ToUtf8(bad);
    FAIL() << "no exception";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(), "wstring_convert::to_bytes");
  }
}

TEST(TextHelpersTest, ConvertersMayBeUsedFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mismatches] {
      for (int i = 0; i < 200; ++i) {
        if (ToUtf8(FromUtf8(kMixed).c_str()) != kMixed) {
          ++mismatches;
        }
      }
    });
  }
  // The joins must come before the count is read, and before mismatches goes out of scope, since
  // the threads hold a reference to it.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TextHelpersTest, Utf16Forms) {
  const std::u16string units = Utf8ToUtf16(kMixed);
  EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0xDF, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(units), kMixed);

  const MutableBuffer buffer = Utf8ToUtf16Buffer(kMixed);
  // Size counts bytes: six UTF-16 units make 12.
  ASSERT_EQ(buffer.Size(), units.size() * 2);
  EXPECT_EQ(Utf16ToUtf8(MakeUtf16View(buffer.Data(), buffer.Size())), kMixed);
  const MutableBuffer empty = Utf8ToUtf16Buffer("");
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.Data(), nullptr);

  const char16_t five[3] = {u'x', u'y', u'z'};
  // Five bytes hold two whole units of two bytes each, and the odd byte is left out.
  EXPECT_EQ(MakeUtf16View(five, 5).size(), 2u);
  EXPECT_TRUE(MakeUtf16View(nullptr, 8).empty());
  EXPECT_TRUE(MakeUtf16View(five, 0).empty());
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view()), "");
}

// Runs the body under the time zone, then restores the process's zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) {
      // The text is copied because setenv may invalidate the pointer that getenv returned.
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells a TZ that was unset from one set to an empty string, so that the destructor can restore
  // either state.
  bool had_ = false;
  std::string old_;
};

TEST(TextHelpersTest, LocalTimestampCarriesTheZoneOffset) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
  {
    ScopedTimeZone zone("UTC-2");  // POSIX: two hours ahead of UTC
    const std::string stamp = GetCurrentLocalTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_TRUE(stamp.ends_with("+02:00")) << stamp;
  }
  {
    // POSIX zones count west of UTC as positive, so "UTC+5" is five hours behind and the stamp
    // ends in -05:00.
    ScopedTimeZone zone("UTC+5");
    const std::string stamp = GetCurrentLocalTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_TRUE(stamp.ends_with("-05:00")) << stamp;
  }
}

}  // namespace
