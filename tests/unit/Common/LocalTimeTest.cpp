/*
 * Checks the conversion between seconds since the epoch and ISO texts, in UTC and in local time,
 * along with shifts between the two readings. Local results depend on the TZ variable of the
 * process, so each test that needs a zone holds a ScopedTimeZone, which sets it and puts the old
 * one back. Formatting is compared with fixed texts, and parsing with fixed seconds and by round
 * trip. Refused texts must surface as InvalidArgumentException while the message of the underlying
 * parser stays readable through GetOriginalExceptionMessage.
 */
#include "Common/Time/Utils/LocalTime.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

// Runs a test under a fixed POSIX time zone and restores the previous one.
class ScopedTimeZone {
 public:
  // Changes the environment of the whole process, so it must not run while another thread reads
  // the zone. tzset makes the C library take up the new value.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ")) {
      // The text is copied because the pointer from getenv may no longer be valid after setenv.
      saved_ = previous;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set is removed again instead of being set to an empty text, since the
  // C library treats the two differently.
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A copy would restore the zone at its own end, while the original is still in use.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Without a value when TZ was not set at construction.
  std::optional<std::string> saved_;
};

// Two hours east of UTC, no daylight saving time (POSIX TZ signs are inverted).
constexpr const char* kPlusTwo = "XST-2";
// Central Europe: UTC+1, and UTC+2 from the last Sunday of March 01:00 UTC to
// the last Sunday of October 01:00 UTC.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// One winter and one summer instant, so that a zone with daylight saving shows both of its
// offsets. Noon keeps the local date equal to the UTC date in the zones used with them.
constexpr int64_t k2023Jan15Noon = 1673784000;  // 2023-01-15T12:00:00Z
constexpr int64_t k2023Jul15Noon = 1689422400;  // 2023-07-15T12:00:00Z

// -- Formatting ------------------------------------------------------------------

TEST(LocalTimeFormatTest, UtcTexts) {
  // 65 is one minute and five seconds, and -1 lies just before the epoch. The last two rows are
  // neighbouring seconds where the year grows from four digits to five.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {65, "1970-01-01T00:01:05Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {k2023Jul15Noon, "2023-07-15T12:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(FormatTime(seconds, TimeZoneMode::Utc), text) << seconds;
  }
}

TEST(LocalTimeFormatTest, AnyModeButLocalIsUtc) {
  // With this zone a result in local time would read 02:00:00+0200, so a wrong choice of mode
  // cannot go unnoticed.
  ScopedTimeZone zone(kPlusTwo);
  EXPECT_EQ(FormatTime(0, static_cast<TimeZoneMode>(7)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(0, static_cast<TimeZoneMode>(-1)), "1970-01-01T00:00:00Z");
}

TEST(LocalTimeFormatTest, LocalTextsCarryTheZoneOffset) {
  {
    ScopedTimeZone zone(kPlusTwo);
    // 43200 seconds is 12:00 UTC, and two hours more make 14:00.
    EXPECT_EQ(FormatTime(43200, TimeZoneMode::Local), "1970-01-01T14:00:00+0200");
  }
  {
    ScopedTimeZone zone(kCentralEurope);
    EXPECT_EQ(FormatTime(k2023Jan15Noon, TimeZoneMode::Local), "2023-01-15T13:00:00+0100");
    EXPECT_EQ(FormatTime(k2023Jul15Noon, TimeZoneMode::Local), "2023-07-15T14:00:00+0200");
  }
  {
    // The inverted sign puts this zone 3:30 west of UTC: midnight becomes 20:30 on the day before,
    // and the half hour must show in the offset as -0330.
    ScopedTimeZone zone("NST+3:30");
    EXPECT_EQ(FormatTime(0, TimeZoneMode::Local), "1969-12-31T20:30:00-0330");
  }
}

TEST(LocalTimeFormatTest, TenDigitYearsAreWrittenInFull) {
  // A ten-digit year: the local text is 30 characters long.
  constexpr int64_t kFarFuture = 63113841609600000LL;
  const std::string utc = FormatTime(kFarFuture, TimeZoneMode::Utc);
  EXPECT_EQ(utc, FormatUtcIsoTime(kFarFuture));
  EXPECT_EQ(utc.substr(0, 11), "1999999992-");
  ScopedTimeZone zone(kPlusTwo);
  const std::string local = FormatTime(kFarFuture, TimeZoneMode::Local);
  // Ten digits of year, 15 characters from the first dash to the seconds and five of offset make
  // 30. This is an ASSERT because the substr calls below need that length.
  ASSERT_EQ(local.size(), 30u) << local;
  EXPECT_EQ(local.substr(0, 11), "1999999992-");
  EXPECT_EQ(local.substr(25), "+0200");
}

TEST(LocalTimeFormatTest, MicrosecondFractionFollowsTheZone) {
  // The fraction comes after the zone designator, not after the seconds, and is padded to six
  // digits: 5 microseconds become ".000005".
  EXPECT_EQ(FormatTimeUs(5, TimeZoneMode::Utc), "1970-01-01T00:00:00Z.000005");
  EXPECT_EQ(FormatTimeUs(1000000, TimeZoneMode::Utc), "1970-01-01T00:00:01Z.000000");
  EXPECT_EQ(FormatTimeUs(1689422400123456ULL, TimeZoneMode::Utc), "2023-07-15T12:00:00Z.123456");
  ScopedTimeZone zone(kPlusTwo);
  // 43200999999 microseconds split into 43200 seconds, 14:00 in this zone, and 999999 left over;
  // the fraction is not rounded up.
  EXPECT_EQ(FormatTimeUs(43200999999ULL, TimeZoneMode::Local), "1970-01-01T14:00:00+0200.999999");
}

TEST(LocalTimeFormatTest, CurrentTimeIsNow) {
  // The clock is read on both sides of the call, so a second that ticks over in between does not
  // fail the test.
  const int64_t before = ::time(nullptr);
  const int64_t parsed = ParseUtcIsoTime(FormatCurrentTime(TimeZoneMode::Utc));
  const int64_t after = ::time(nullptr);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  ScopedTimeZone zone(kPlusTwo);
  // The date and time take 19 characters, so the rest is the zone offset alone.
  EXPECT_EQ(FormatCurrentTime(TimeZoneMode::Local).substr(19), "+0200");
}

TEST(LocalTimeFormatTest, FieldByFieldUtcTextMatchesFormatTime) {
  for (int64_t seconds : {int64_t{0}, int64_t{59}, int64_t{86399}, k2023Jan15Noon, int64_t{951782400},
                          int64_t{4102444799}, int64_t{253402300799}}) {
    // FormatUtcIsoTime takes an unsigned value, so the table holds no instants before the epoch.
    EXPECT_EQ(FormatUtcIsoTime(static_cast<uint64_t>(seconds)), FormatTime(seconds, TimeZoneMode::Utc));
  }
  EXPECT_EQ(FormatUtcIsoTime(253402300800ULL), "10000-01-01T00:00:00Z");
}

TEST(LocalTimeFormatTest, FieldByFieldUtcTextRefusesValuesAboveTheSignedRange) {
  try {
    // 2^63 is one more than a signed 64-bit integer can hold, and the Boost conversion throws
    // instead of wrapping to a negative time.
    FormatUtcIsoTime(uint64_t{1} << 63);
    FAIL() << "accepted";
  } catch (const boost::numeric::positive_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
}

// -- Parsing -----------------------------------------------------------------------

TEST(LocalTimeParseTest, ReadsUtcTexts) {
  // A date alone means midnight. Fractions are cut towards zero: 65.999 gives 65, and half a
  // second before the epoch gives 0, not -1. A 60th second carries over, so 11:59:60 is 12:00:00.
  // Month names, slashes and missing minutes are accepted, and 1400 is the earliest year.
  const std::pair<const char*, int64_t> cases[] = {
      {"1970-01-01T00:01:05Z", 65},
      {"1970-01-02Z", 86400},
      {"1970-01-01T00:01:05.999Z", 65},
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:59.5Z", 0},
      {"2023-07-15T12:00:00Z", k2023Jul15Noon},
      {"2023-Jul-15T12Z", k2023Jul15Noon},
      {"2023/07/15T12:00Z", k2023Jul15Noon},
      {"2023-07-15T11:59:60Z", k2023Jul15Noon},
      {"2000-02-29Z", 951782400},
      {"1400-01-01Z", -17987443200},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(ParseUtcIsoTime(text), seconds) << text;
  }
}

TEST(LocalTimeParseTest, RoundTripsFormattedTexts) {
  // Runs from the first second of year 1400 up to the end of 9999, the years the parser takes. The
  // step is 11431 days plus 4:25:21, so the time of day changes from one round to the next.
  for (int64_t seconds = -17987443200; seconds < 253402300799; seconds += 987654321) {
    EXPECT_EQ(ParseUtcIsoTime(FormatTime(seconds, TimeZoneMode::Utc)), seconds);
  }
}

TEST(LocalTimeParseTest, ReadsOnlyTheGivenView) {
  const std::string text = "1970-01-01T00:01:05Zjunk";
  // The first 20 characters end at the "Z". The view has no terminating null there, so a parser
  // that read on would run into "junk".
  EXPECT_EQ(ParseUtcIsoTime(std::string_view(text).substr(0, 20)), 65);
}

TEST(LocalTimeParseTest, RefusesMalformedTextsWithTheParsersMessage) {
  // The missing-designator message has the text attached without a separator, and a lower-case "z"
  // does not count as a designator. A missing day is reported as a day out of range. Year 10000 is
  // refused here although FormatTime can write it.
  const std::pair<std::string, std::string> cases[] = {
      {"1970-01-01T00:01:05", "No UTC timezone designator1970-01-01T00:01:05"},
      {"", "No UTC timezone designator"},
      {"1970-01-01T00:01:05z", "No UTC timezone designator1970-01-01T00:01:05z"},
      {"2023-02-30Z", "Day of month is not valid for year"},
      {"2023-13-01Z", "Month number is out of range 1..12"},
      {"1399-01-01Z", "Year is out of valid range: 1400..9999"},
      {"10000-01-01T00:00:00Z", "Year is out of valid range: 1400..9999"},
      {"2023-01Z", "Day of month value is out of range 1..31"},
      {"Z", "Day of month value is out of range 1..31"},
      // Of several bad fields the day is named first, then the month.
      {"1399-13-00Z", "Day of month value is out of range 1..31"},
      {"1399-13-01Z", "Month number is out of range 1..12"},
      {"1399-Smarch-01Z", "Month number is out of range 1..12"},
      {"1399Z", "Day of month value is out of range 1..31"},
      {"2023-Feb-30Z", "Day of month is not valid for year"},
      {"xxxxxxxxxxZ", "bad lexical cast: source type value could not be interpreted as target"},
      {"2000-01-01T1a:00Z", "bad lexical cast: source type value could not be interpreted as target"},
  };
  for (const auto& [text, message] : cases) {
    try {
      ParseUtcIsoTime(text);
      // Records the failure without leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), message) << text;
      // The exception caught by its public type must also be a wrapper that knows where it was
      // thrown; the ASSERT keeps a null pointer from being used below.
      const auto* wrapper = dynamic_cast<const ExceptionWrapperBase*>(&e);
      ASSERT_NE(wrapper, nullptr);
      EXPECT_NE(std::string(wrapper->File()).find("Common/Time/Utils/LocalTime"), std::string::npos);
    }
  }
}

TEST(LocalTimeParseTest, LongMalformedFieldsGetTheConversionError) {
  const char* kBadCast = "bad lexical cast: source type value could not be interpreted as target";
  // Each text spoils a different field with a run of control or high bytes: year, day, month,
  // minute and second in turn. The first also has an impossible date, 30 February, but the failed
  // conversion comes before that check. Its literal is split so that the hex escape does not take
  // in the digits that follow.
  for (const std::string& text : {std::string("\xff\xff\xff\xff\xff\xff\xff"
                                              "20123-02-30Z"),
                                  std::string("2023-01-1\x01\x01\x01\x01\x01\x01Z"),
                                  std::string("2023-0\x01\x01\x01\x01\x01\x01\x01-01T00:00Z"),
                                  std::string("2023-01-01T00:0\x01\x01\x01\x01\x01\x01:00Z"),
                                  std::string("2023-01-01T00:00:00\x01\x01\x01\x01\x01\x01Z")}) {
    try {
      ParseUtcIsoTime(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgumentException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), kBadCast);
    }
  }
  // Signs and month names keep their meaning; a range error of the date
  // still comes before a fault of the time of day.
  EXPECT_EQ(ParseUtcIsoTime("+1970-01-01T00:+1:+5Z"), 65);
  EXPECT_EQ(ParseUtcIsoTime("1970-January-01T00:01Z"), 60);
  try {
    // Both the year and the minutes are bad, and the year is the one reported.
    ParseUtcIsoTime("1399-01-01T12:xxZ");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgumentException& e) {
    EXPECT_STREQ(GetOriginalExceptionMessage(e), "Year is out of valid range: 1400..9999");
  }
}

// A numeric date alone reads as midnight, as "1970-01-02Z" does above, but the same form with a
// month name is refused.
TEST(LocalTimeParseTest, EmptyTimeOfDayIsRefused) {
  // A blank instead of "T" leaves no time of day at all.
  for (const char* text : {"1970-01-01 00:01:05Z", "1970-01-01TZ", "1970-Jan-01Z"}) {
    EXPECT_THROW(ParseUtcIsoTime(text), InvalidArgumentException) << text;
  }
}

// -- Zone conversions ---------------------------------------------------------------

TEST(LocalTimeZoneTest, UtcToLocalWritesTheLocalReadingAsUtc) {
  {
    ScopedTimeZone zone(kPlusTwo);
    // The result is not an instant but the local clock reading stored as if it were UTC: 43200 +
    // 7200 = 50400, or 14:00.
    EXPECT_EQ(UtcToLocalTime(43200), 50400);
  }
  ScopedTimeZone zone(kCentralEurope);
  EXPECT_EQ(UtcToLocalTime(k2023Jan15Noon), k2023Jan15Noon + 3600);
  EXPECT_EQ(UtcToLocalTime(k2023Jul15Noon), k2023Jul15Noon + 7200);
}

TEST(LocalTimeZoneTest, UtcToLocalFollowsTheCurrentZoneSetting) {
  ScopedTimeZone first(kPlusTwo);
  EXPECT_EQ(UtcToLocalTime(0), 7200);
  // Changed without tzset: the conversion refreshes it itself.
  ::setenv("TZ", "YST+5", 1);
  // The zone is now five hours west, so 18000 seconds are taken away. The destructor of the scope
  // above also undoes this direct change.
  EXPECT_EQ(UtcToLocalTime(86400), 86400 - 5 * 3600);
}

TEST(LocalTimeZoneTest, LocalToUtcInvertsUtcToLocal) {
  ScopedTimeZone zone(kCentralEurope);
  // None of these instants falls in the repeated autumn hour, where two instants share one local
  // reading and the inverse could not be unique.
  for (int64_t seconds : {k2023Jan15Noon, k2023Jul15Noon, int64_t{1700000000}, int64_t{86400 * 400}}) {
    EXPECT_EQ(LocalToUtcTime(UtcToLocalTime(seconds)), seconds) << seconds;
  }
  // Nested over the first zone. Destruction runs in reverse order, so Central Europe comes back
  // first and then the setting from before the test.
  ScopedTimeZone plusTwo(kPlusTwo);
  EXPECT_EQ(LocalToUtcTime(50400), 43200);
}

TEST(LocalTimeZoneTest, LocalToUtcResolvesTheSkippedSpringHour) {
  ScopedTimeZone zone(kCentralEurope);
  // 2023-03-26 02:30 local does not exist (clocks jump from 02:00 to 03:00);
  // the library still places it, one hour either side of 01:30 UTC.
  const int64_t skipped = 1679797800;  // 2023-03-26T02:30:00 written as UTC
  const int64_t instant = LocalToUtcTime(skipped);
  // -1 is the value mktime uses to report failure.
  EXPECT_NE(instant, -1);
  // Read with the winter offset, 02:30 is 01:30 UTC; with the summer offset it is 00:30 UTC. The
  // tolerance of an hour admits either choice.
  EXPECT_LE(std::llabs(instant - (skipped - 3600)), 3600);
}

TEST(LocalTimeZoneTest, CalendarRecords) {
  const std::tm utc = ToUtcCalendar(k2023Jul15Noon);
  // The tm fields count years from 1900 and months from 0, so 2023 is 123 and July is 6.
  EXPECT_EQ(utc.tm_year, 123);
  EXPECT_EQ(utc.tm_mon, 6);
  EXPECT_EQ(utc.tm_mday, 15);
  EXPECT_EQ(utc.tm_hour, 12);
  EXPECT_EQ(utc.tm_gmtoff, 0);
  ScopedTimeZone zone(kCentralEurope);
  const std::tm local = ToLocalCalendar(k2023Jul15Noon);
  EXPECT_EQ(local.tm_hour, 14);
  EXPECT_EQ(local.tm_isdst, 1);
  // The offset is in seconds east of UTC, so the two hours of summer time are 7200.
  EXPECT_EQ(local.tm_gmtoff, 7200);
}

}  // namespace
