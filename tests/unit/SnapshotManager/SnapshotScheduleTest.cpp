// Snapshot schedules as records: the interval and start-time texts local
// tools give, the checks, due times and retention windows on a clock the
// test sets, the stored form (on a real LMDB store, across a reopen) and the
// setting of the default schedules' state.
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/uuid/random_generator.hpp>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "KeyStore/SnapshotManager/SnapshotSchedulerSettings.h"
#include "SnapshotTestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using Type = SnapshotScheduleInterval::Type;

// Exercises schedules as plain values, from text to interval, from interval to due time and
// retention window, and from record to stored bytes and back. An interval holds months or minutes,
// and its unit is derived from them when it is rebuilt from storage. The due-time functions take
// the current time as an argument, so no case has to wait for a clock. Small builders below make
// the inputs, and most tests walk a table whose row is named by a trace. Expected times come from
// the date library and not from the code being checked.
constexpr uint64_t kUint32Max = std::numeric_limits<uint32_t>::max();

// Counts seconds from the epoch with Boost's calendar, independent of the process's time zone:
// Utc(2024, 5, 1, 10, 30) is 1714559400. Dates before 1970 would turn negative and wrap in the
// cast, so callers must stay at or after the epoch.
uint64_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  const boost::posix_time::ptime time(boost::gregorian::date(year, month, day),
                                      boost::posix_time::time_duration(hour, minute, second));
  return static_cast<uint64_t>(
      (time - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
}

// Retention and label have defaults because most due-time cases depend on the start and the
// interval alone.
SnapshotSchedule Schedule(uint64_t start, SnapshotScheduleInterval interval, uint32_t retention = 1,
                          std::string label = "s") {
  SnapshotSchedule schedule;
  schedule.label = std::move(label);
  schedule.start = start;
  schedule.interval = interval;
  schedule.retention = retention;
  return schedule;
}

// The unit is derived from the amount, so Minutes(60) is an interval of one hour, not of sixty
// minutes.
SnapshotScheduleInterval Minutes(uint32_t minutes) {
  return SnapshotScheduleInterval::FromMonthsAndMinutes(0, minutes);
}
// As with minutes, the unit follows the amount: Months(12) is one year.
SnapshotScheduleInterval Months(uint32_t months) {
  return SnapshotScheduleInterval::FromMonthsAndMinutes(months, 0);
}

// -- Interval texts -------------------------------------------------------------------

TEST(SnapshotScheduleIntervalTest, TextsParseToTheirUnitOrToUndefined) {
  struct Case {
    std::string text;
    Type type;
    uint32_t months;
    uint32_t minutes;
    std::string shown;
  };
  // The suffix "mo" has to be told apart from "m" and from a stray "o": "6mo" is six months, "10o"
  // is nothing, and "mo" lacks its number. The count is limited to 2147483647, the largest signed
  // 32-bit value, so one more is undefined. Units convert to a single field: 12h is 12 * 60 = 720
  // minutes, 1y is 12 months.
  const std::vector<Case> cases = {
      {"90m", Type::Minutes, 0, 90, "90m"},
      {"12h", Type::Hours, 0, 720, "12h"},  // a parsed interval keeps its unit
      {"7d", Type::Days, 0, 10080, "7d"},
      {"2w", Type::Weeks, 0, 20160, "2w"},
      {"6mo", Type::Months, 6, 0, "6mo"},
      {"1mo", Type::Months, 1, 0, "1mo"},
      {"1y", Type::Years, 12, 0, "1y"},
      {"2147483647m", Type::Minutes, 0, 2147483647u, "2147483647m"},
      // Undefined: no number, no known suffix, zero, negative, not a whole
      // decimal, a blank in front, past 32 signed bits.
      {"mo", Type::Undefined, 0, 0, ""},
      {"m", Type::Undefined, 0, 0, ""},
      {"10o", Type::Undefined, 0, 0, ""},
      {"o", Type::Undefined, 0, 0, ""},
      {"", Type::Undefined, 0, 0, ""},
      {"0h", Type::Undefined, 0, 0, ""},
      {"-3d", Type::Undefined, 0, 0, ""},
      {"h", Type::Undefined, 0, 0, ""},
      {"5x", Type::Undefined, 0, 0, ""},
      {"1.5h", Type::Undefined, 0, 0, ""},
      {" 5h", Type::Undefined, 0, 0, ""},
      {"5H", Type::Undefined, 0, 0, ""},
      {"2147483648m", Type::Undefined, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const SnapshotScheduleInterval interval = SnapshotScheduleInterval::Parse(c.text);
    // An undefined interval also has both amounts at zero and an empty text, so nothing of a
    // half-read input remains.
    EXPECT_EQ(interval.type, c.type);
    EXPECT_EQ(interval.months, c.months);
    EXPECT_EQ(interval.minutes, c.minutes);
    EXPECT_EQ(interval.ToString(), c.shown);
  }
}

// Counts whose minutes or months pass the 32-bit fields are refused rather
// than wrapped to a short interval; the largest that fit are kept exactly.
TEST(SnapshotScheduleIntervalTest, CountsThatDoNotFitTheFieldsAreRefused) {
  struct Case {
    std::string text;
    bool fits;
    uint64_t stored;  // minutes, or months for the month types
  };
  // The pairs stand on both sides of the 32-bit limit of 4294967295. 71582788 hours are 4294967280
  // minutes and fit, one hour more gives 4294967340 and does not. 357913941 years are 4294967292
  // months, and one more year passes the limit. These texts are well formed, so they raise an
  // error and do not become undefined.
  const std::vector<Case> cases = {
      {"71582788h", true, 71582788ull * 60},
      {"71582789h", false, 0},
      {"2982616d", true, 2982616ull * 1440},
      {"2982617d", false, 0},
      {"426088w", true, 426088ull * 10080},
      {"426089w", false, 0},
      {"2147483647w", false, 0},
      {"357913941y", true, 357913941ull * 12},
      {"357913942y", false, 0},
      {"2147483647mo", true, 2147483647u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.fits) {
      const SnapshotScheduleInterval interval = SnapshotScheduleInterval::Parse(c.text);
      // Checks the table itself: a row marked as fitting must hold an amount that the field can
      // store.
      EXPECT_LE(c.stored, kUint32Max);
      // One of the two amounts is zero, so the sum is the stored one whichever unit was used.
      // Widening first keeps the addition from wrapping.
      EXPECT_EQ(uint64_t{interval.minutes} + interval.months, c.stored);
      EXPECT_EQ(interval.ToString(), c.text);
    } else {
      EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { SnapshotScheduleInterval::Parse(c.text); }),
                "Invalid 'interval' is out of range");
    }
  }
  // The interval starts at 5 * 60 = 300 minutes, and the refused count must not have changed it:
  // the amount is checked before it is written.
  SnapshotScheduleInterval interval = SnapshotScheduleInterval::Parse("5h");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { interval.SetCount(-1); }),
            "Invalid 'interval' is out of range");
  EXPECT_EQ(interval.minutes, 300u) << "a refused count leaves the interval as it was";
}

TEST(SnapshotScheduleIntervalTest, StoredFieldsReadBackWithTheLargestUnitThatFits) {
  struct Case {
    uint32_t months;
    uint32_t minutes;
    Type type;
    std::string shown;
  };
  // A unit is used only if it divides the amount exactly: 30240 minutes are 3 * 10080 and become
  // weeks, but 90 is no whole number of hours and stays in minutes. The same holds for months,
  // where 24 become 2 years and 13 stay as they are. Months and minutes together have no unit, so
  // that pair is undefined.
  const std::vector<Case> cases = {
      {0, 120, Type::Hours, "2h"},   {0, 1440, Type::Days, "1d"},   {0, 30240, Type::Weeks, "3w"},
      {0, 61, Type::Minutes, "61m"}, {0, 90, Type::Minutes, "90m"}, {24, 0, Type::Years, "2y"},
      {13, 0, Type::Months, "13mo"}, {6, 0, Type::Months, "6mo"},   {0, 0, Type::Undefined, ""},
      {1, 60, Type::Undefined, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.months) + " months, " + std::to_string(c.minutes) + " minutes");
    const SnapshotScheduleInterval interval = SnapshotScheduleInterval::FromMonthsAndMinutes(c.months, c.minutes);
    EXPECT_EQ(interval.type, c.type);
    EXPECT_EQ(interval.ToString(), c.shown);
    if (c.type == Type::Undefined) {
      // The rejected pair equals a default interval, so the amounts 1 and 60 are dropped and
      // cannot act as a hidden period.
      EXPECT_EQ(interval, SnapshotScheduleInterval());
    }
  }
  // A zero count or an undefined unit gives the undefined interval without an error; refusing it
  // is left to the validator.
  EXPECT_EQ(SnapshotScheduleInterval::FromCount(0, Type::Hours), SnapshotScheduleInterval());
  EXPECT_EQ(SnapshotScheduleInterval::FromCount(3, Type::Undefined), SnapshotScheduleInterval());
}

// -- Checks -------------------------------------------------------------------------

TEST(SnapshotSchedulesValidatorTest, LabelsIntervalsAndRetentionsAreCheckedInOrder) {
  struct Case {
    std::string label;
    std::string refusal;  // empty: accepted
  };
  // The limit is 40 characters. Letters, digits, blanks, parentheses, hyphens and underscores
  // pass, while a slash, a dot, a tab and bytes outside ASCII do not. The label of 41 slashes
  // breaks two rules and shows which one is reported.
  const std::vector<Case> labels = {
      {"Daily (main)-1_a", ""},
      {std::string(40, 'x'), ""},
      {"", "Invalid schedule label: empty label"},
      {std::string(41, 'x'), "Invalid schedule label: label too long"},
      {std::string(41, '/'), "Invalid schedule label: label too long"},  // length is checked first
      {"a/b", "Invalid schedule label: invalid character contained in label"},
      {"v1.0", "Invalid schedule label: invalid character contained in label"},
      {"tab\there", "Invalid schedule label: invalid character contained in label"},
      {"caf\xc3\xa9", "Invalid schedule label: invalid character contained in label"},
  };
  for (const Case& c : labels) {
    SCOPED_TRACE(c.label);
    // An empty refusal means that the label is accepted, so the call must not throw at all.
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(SnapshotSchedulesValidator::ValidateLabel(c.label));
    } else {
      EXPECT_EQ(
          WrappedMessageOf<InvalidArgumentException>([&] { SnapshotSchedulesValidator::ValidateLabel(c.label); }),
          c.refusal);
    }
  }

  EXPECT_NO_THROW(SnapshotSchedulesValidator::ValidateInterval(SnapshotScheduleInterval::Parse("1m")));
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [] { SnapshotSchedulesValidator::ValidateInterval(SnapshotScheduleInterval::Parse("5x")); }),
            "Invalid 'interval' has undefined type");
  // Built by hand because parsing cannot produce it: a unit is set while both amounts are zero.
  // Such an interval would have no period, so the validator looks at the amounts as well as the
  // unit.
  SnapshotScheduleInterval typedButEmpty;
  typedButEmpty.type = Type::Days;
  EXPECT_EQ(
      MessageOf<InvalidArgumentException>([&] { SnapshotSchedulesValidator::ValidateInterval(typedButEmpty); }),
      "Invalid 'interval' has no months or minutes set");

  // One kept snapshot is the smallest retention allowed.
  EXPECT_NO_THROW(SnapshotSchedulesValidator::ValidateRetention(1));
  EXPECT_EQ(MessageOf<InvalidArgumentException>([] { SnapshotSchedulesValidator::ValidateRetention(0); }),
            "Invalid 'retention' format");
}

// -- Start times ----------------------------------------------------------------------

TEST(SnapshotScheduleStartTest, IsoTextsReadAsUtcSecondsAndBadOnesAreRefused) {
  // The flag false reads the text as UTC, so the result does not depend on the zone of the
  // machine.
  const uint64_t mayDay = Utc(2024, 5, 1, 10, 30);
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("2024-05-01T10:30:00", false), mayDay);
  // Other separators and none at all give the same instant, but the "T" between date and time
  // stays necessary, as the refusals below show.
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("2024/05/01T10.30.00", false), mayDay);
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("20240501T103000", false), mayDay);
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("2024-05-01T10:30:00.75", false), mayDay) << "fractions truncate";
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("1970-01-01T00:00:00", false), 0u);
  // The text form has minutes but no seconds, and a blank in place of the "T", so it is meant for
  // display and cannot be parsed back as it stands.
  EXPECT_EQ(SnapshotSchedule::StartTimeToString(mayDay, false), "2024-05-01 10:30");

  // Impossible dates keep the date library's own exception and message, which are more exact than
  // the general format error. Callers must be ready for std::out_of_range here.
  EXPECT_EQ(MessageOf<std::out_of_range>([] { SnapshotSchedule::StartTimeToSeconds("2024-02-30T00:00:00", false); }),
            "Day of month is not valid for year");
  EXPECT_EQ(MessageOf<std::out_of_range>([] { SnapshotSchedule::StartTimeToSeconds("2024-13-01T00:00:00", false); }),
            "Month number is out of range 1..12");
  EXPECT_EQ(MessageOf<std::out_of_range>([] { SnapshotSchedule::StartTimeToSeconds("1300-01-01T00:00:00", false); }),
            "Year is out of valid range: 1400..9999");
  // This time is -2 seconds, which an unsigned start cannot hold. The conversion reports it as a
  // positive overflow, although the value lies below the range.
  EXPECT_THROW(SnapshotSchedule::StartTimeToSeconds("1969-12-31T23:59:58", false),
               boost::numeric::positive_overflow);
  // The exception type is left open here; what matters is that a text without a time part gives no
  // start.
  for (const std::string text : {"2024-05-01", "2024-05-01T", ""}) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_THROW(SnapshotSchedule::StartTimeToSeconds(text, false), std::exception) << "no time part";
  }
  // Both texts have a "T", but the part after it or before it cannot be read, and that gives the
  // general format error.
  for (const std::string text : {"2024-05-01Tnoon", "yesterdayT1030"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { SnapshotSchedule::StartTimeToSeconds(text, false); }),
              "Invalid 'start' format!");
  }
}

TEST(SnapshotScheduleStartTest, LocalTextsAreWallClockTimeOfTheProcessZone) {
  // Two hours east of UTC, no daylight saving time.
  const snapshot_test::LocalZone zone("XYZ-2");
  // The flag true applies the process zone, so 10:30 on the wall is 08:30 UTC. The next check goes
  // the other way and returns the same wall-clock text.
  EXPECT_EQ(SnapshotSchedule::StartTimeToSeconds("2024-05-01T10:30:00", true), Utc(2024, 5, 1, 8, 30));
  EXPECT_EQ(SnapshotSchedule::StartTimeToString(Utc(2024, 5, 1, 8, 30), true), "2024-05-01 10:30");
  // One o'clock local on the first day is before the epoch: refused, not
  // wrapped to a start far in the future.
  EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>(
                [] { SnapshotSchedule::StartTimeToSeconds("1970-01-01T01:00:00", true); }),
            "Invalid 'start' format!");
}

// -- Due times and retention ------------------------------------------------------------

TEST(SnapshotScheduleDueTest, MinuteIntervalsFallDueEveryPeriodFromTheStart) {
  // Due times are 1000, 4600, 8200, 11800 and so on, and three snapshots are kept.
  const SnapshotSchedule hourly = Schedule(1000, Minutes(60), 3);
  struct Case {
    uint64_t now;
    uint64_t due;
  };
  // The due time is the start plus the whole periods elapsed, with the rest dropped. For the last
  // row 10805 seconds have passed, three full hours, so it is 1000 + 10800 = 11800. At exactly one
  // period the new due time already counts.
  const std::vector<Case> cases = {
      {0, 1000},  // before the start: the start
      {1000, 1000}, {1000 + 3599, 1000}, {1000 + 3600, 4600}, {1000 + 3 * 3600 + 5, 1000 + 3 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(hourly, c.now), c.due);
  }
  // The window is a pair of begin and length and runs from the oldest kept due time to the last
  // one. Three snapshots span two periods: 11800 - 7200 = 4600, which is 1000 + 3600.
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(hourly, 1000 + 3 * 3600 + 5),
            (std::pair<uint64_t, uint64_t>{1000 + 3600, 7200}));
  // The span covers one period per kept snapshot, three hours here, and so is one period longer
  // than the window.
  EXPECT_EQ(SnapshotSchedule::GetRetentionSpan(hourly, 5000), 3u * 3600);
  // Near the start the window would reach before the epoch: it stops at 0.
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(Schedule(1000, Minutes(60), 5), 1000),
            (std::pair<uint64_t, uint64_t>{0, 4 * 3600}));
  // An undefined interval (a damaged record) is due at its start only.
  EXPECT_EQ(SnapshotSchedule::GetLastDueTime(Schedule(1000, SnapshotScheduleInterval()), 999999), 1000u);
}

// A one-minute schedule on a clock the test moves second by second: the due
// time changes exactly at each period boundary and nowhere else.
TEST(SnapshotScheduleDueTest, AShortScheduleFallsDueOnTimeAsTheClockMoves) {
  // Starting at second 17 keeps the boundaries off whole minutes, so rounding to the minute would
  // show up as a wrong due time.
  const uint64_t start = Utc(2024, 5, 1, 10, 30, 17);
  const SnapshotSchedule everyMinute = Schedule(start, SnapshotScheduleInterval::Parse("1m"), 2);
  std::vector<uint64_t> dueEvents;
  uint64_t lastDue = 0;
  // The clock runs from 30 seconds before the start to halfway through the sixth period, one
  // second at a time, so no boundary can be skipped.
  for (uint64_t now = start - 30; now <= start + 5 * 60 + 30; ++now) {
    const uint64_t due = SnapshotSchedule::GetLastDueTime(everyMinute, now);
    // Before the start the answer is the start itself, which is still ahead; from then on a due
    // time must not lie in the future.
    EXPECT_LE(due, std::max(now, start));
    // Times before the start are passed over, because there the due time is already the start and
    // would be recorded too early.
    if (now >= start && due != lastDue) {
      EXPECT_EQ(due, now) << "a due time is noticed the second it arrives";
      dueEvents.push_back(due);
      lastDue = due;
    }
  }
  EXPECT_EQ(dueEvents,
            (std::vector<uint64_t>{start, start + 60, start + 120, start + 180, start + 240, start + 300}));
  // The last due time is start + 300, and two kept snapshots reach one period back, to start +
  // 240.
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(everyMinute, start + 5 * 60 + 30),
            (std::pair<uint64_t, uint64_t>{start + 240, 60}));
}

TEST(SnapshotScheduleDueTest, MonthIntervalsStepTheCalendarFromEachDueTime) {
  struct Case {
    uint64_t start;
    uint32_t months;
    uint64_t now;
    uint64_t due;
  };
  // Each step begins at the previous due time, not at the start, and a last day of a month leads
  // to a last day. From January 30 at 06:00 the first step is clamped to February 29, which is a
  // last day, so the next is March 31 and not March 30. The same rule moves a February 28 to
  // February 29 in 2104, after it became a last day in 2100. Adding all months at once to the
  // start would give other dates.
  const std::vector<Case> cases = {
      {Utc(2024, 1, 31), 1, Utc(2024, 3, 15), Utc(2024, 2, 29)},
      {Utc(2024, 1, 31), 1, Utc(2024, 4, 1), Utc(2024, 3, 31)},  // the last day stays last
      {Utc(2024, 1, 31), 1, Utc(2024, 1, 31), Utc(2024, 1, 31)},
      {Utc(2024, 1, 31), 1, Utc(2024, 1, 30), Utc(2024, 1, 31)},  // before the start
      // Clamped to February's last day, the due time stays on last days.
      {Utc(2024, 1, 30, 6), 1, Utc(2024, 4, 15), Utc(2024, 3, 31, 6)},
      {Utc(2024, 1, 30, 6), 1, Utc(2024, 3, 31, 5, 59, 59), Utc(2024, 2, 29, 6)},
      // Yearly from a leap day.
      {Utc(2024, 2, 29), 12, Utc(2025, 3, 1), Utc(2025, 2, 28)},
      {Utc(2024, 2, 29), 12, Utc(2028, 3, 1), Utc(2028, 2, 29)},
      // Every six months from January 30: only 31-day months, the day stays.
      {Utc(2024, 1, 30), 6, Utc(2030, 1, 30), Utc(2030, 1, 30)},
      {Utc(2024, 1, 30), 6, Utc(2030, 1, 29), Utc(2029, 7, 30)},
      // February 28 of leap years is not the last day, until a century
      // year that is not a leap year makes it so.
      {Utc(2096, 2, 28), 48, Utc(2100, 3, 1), Utc(2100, 2, 28)},
      {Utc(2096, 2, 28), 48, Utc(2104, 3, 1), Utc(2104, 2, 29)},
      {Utc(2000, 2, 28), 4800, Utc(2400, 3, 1), Utc(2400, 2, 28)},
      {Utc(2024, 5, 15, 12), 3, Utc(2024, 5, 15, 11), Utc(2024, 5, 15, 12)},
      {Utc(2024, 5, 15, 12), 3, Utc(2124, 5, 15, 12), Utc(2124, 5, 15, 12)},
  };
  for (const Case& c : cases) {
    // The trace names start, interval and current time as dates, since raw seconds would tell
    // little in a failure.
    SCOPED_TRACE(SnapshotSchedule::StartTimeToString(c.start, false) + " every " + std::to_string(c.months) +
                 " months, now " + SnapshotSchedule::StartTimeToString(c.now, false));
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(Schedule(c.start, Months(c.months)), c.now), c.due);
  }
  // Spans of calendar months in both directions.
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2024, 1, 31), false, 0, 1, 1), 29u * 86400);
  // The flag true measures backwards: one month before March 31 is February 29, 31 days earlier.
  // Forward and backward spans can differ, so the direction matters.
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2024, 3, 31), true, 0, 1, 1), 31u * 86400);
  // Two steps of twelve months cross 2023 and the leap year 2024, hence 365 and 366 days.
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2023, 1, 1), false, 0, 12, 2), (365u + 366u) * 86400);
  // The last due time on April 2 is March 31, and two steps back lead by way of February 29 to
  // January 31. The window length is therefore a calendar distance and not a multiple of a fixed
  // month.
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(Schedule(Utc(2024, 1, 31), Months(1), 3), Utc(2024, 4, 2)),
            (std::pair<uint64_t, uint64_t>{Utc(2024, 1, 31), Utc(2024, 3, 31) - Utc(2024, 1, 31)}));
}

// The due time of a month schedule equals the one reached step by step with
// the date library's month arithmetic (whose end-of-month rule is the one
// the schedules use), for many starts, intervals and times.
TEST(SnapshotScheduleDueTest, MonthDueTimesAgreeWithSteppingThroughTheCalendar) {
  // The fixed seed repeats the same cases on each run with the same standard library; the
  // distributions may yield other values with another one.
  std::mt19937 random(20240501);
  const uint64_t earliest = Utc(1970, 1, 1);
  const uint64_t latest = Utc(2200, 1, 1);
  const std::vector<uint32_t> intervals = {1, 2, 3, 5, 6, 7, 11, 12, 13, 24, 25, 48, 120, 1200};
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  for (int round = 0; round < 2000; ++round) {
    uint64_t start = std::uniform_int_distribution<uint64_t>(earliest, latest)(random);
    // Random days seldom fall on the end of a month, so a third of the rounds is moved there. As 3
    // and 14 share no factor, these rounds still meet all the intervals of the table.
    if (round % 3 == 0) {
      // Days at the end of months, where the rule matters.
      const boost::gregorian::date date = (epoch + boost::posix_time::seconds(start)).date();
      // The remainder runs from 0 to 3, so the day is 28, 29, 30 or 31. It is then capped at the
      // length of the month: 31 in April becomes 30, since Boost would refuse April 31.
      const int day = 28 + static_cast<int>(round % 4);
      const int lastDay = boost::gregorian::gregorian_calendar::end_of_month_day(date.year(), date.month());
      start = Utc(date.year(), date.month(), std::min(day, lastDay), 13, 5);
    }
    const uint32_t months = intervals[round % intervals.size()];
    // The current time lies up to about 400 years after the start, enough to cross several century
    // years that are not leap years, yet well within the date library's range.
    const uint64_t now = start + std::uniform_int_distribution<uint64_t>(0, 400ull * 366 * 86400)(random);
    boost::posix_time::ptime reference = epoch + boost::posix_time::seconds(static_cast<long>(start));
    while (true) {
      // Stepping from the previous result carries a clamped day into the next step, as the
      // schedules do. Adding a multiple of the interval to the start would lose that.
      const boost::posix_time::ptime next = reference + boost::gregorian::months(months);
      // Stops before the first step that lies after the current time, so a step falling exactly on
      // it is still taken.
      if (static_cast<uint64_t>((next - epoch).total_seconds()) > now) {
        break;
      }
      reference = next;
    }
    SCOPED_TRACE("start " + std::to_string(start) + " every " + std::to_string(months) + " now " +
                 std::to_string(now));
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(Schedule(start, Months(months)), now),
              static_cast<uint64_t>((reference - epoch).total_seconds()));
  }
}

// Periods and spans past 2^32 seconds: computed in 32 bits they wrapped to
// due times that came far too early (or never changed).
TEST(SnapshotScheduleDueTest, LongIntervalsAndSpansDoNotWrapAt32Bits) {
  // The first value is the longest period whose seconds fit in 32 bits: 71582788 * 60 =
  // 4294967280. With one minute more the product is 4294967340, which would wrap to 44 seconds.
  for (const uint32_t minutes : {71582788u, 71582789u, 2147483647u, 4294967295u}) {
    // Widened before the multiplication; widening the product afterwards would come too late.
    const uint64_t period = uint64_t{minutes} * 60;
    SCOPED_TRACE(std::to_string(minutes) + " minutes");
    const SnapshotSchedule schedule = Schedule(7, Minutes(minutes), 2);
    // One second before the first period ends the start is still the due time, and one second
    // later the next one holds. A wrapped period would already have passed many boundaries.
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(schedule, 7 + period - 1), 7u);
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(schedule, 7 + period), 7 + period);
    EXPECT_EQ(SnapshotSchedule::GetLastDueTime(schedule, 7 + 3 * period + 11), 7 + 3 * period);
    // Two kept snapshots give a span of two periods, while the window on the next check holds the
    // single period between them.
    EXPECT_EQ(SnapshotSchedule::GetRetentionSpan(schedule, 7), 2 * period);
    EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(schedule, 7 + 3 * period),
              (std::pair<uint64_t, uint64_t>{7 + 2 * period, period}));
  }
  // An hourly schedule keeping 1193048 snapshots looks back 1193047 hours,
  // 4294969200 seconds: 1904 seconds past what 32 bits hold.
  const SnapshotSchedule keepMany = Schedule(0, Minutes(60), 1193048);
  // The 100 extra seconds lie within the current hour, so the last due time is 1193047 * 3600 =
  // 4294969200 and the window reaches back exactly to 0.
  const uint64_t now = 1193047ull * 3600 + 100;
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(keepMany, now), (std::pair<uint64_t, uint64_t>{0, 4294969200ull}));
  // One hour more than the window, because the span counts a period for each kept snapshot:
  // 1193048 * 3600.
  EXPECT_EQ(SnapshotSchedule::GetRetentionSpan(keepMany, 0), 4294972800ull);
  // Spans beyond 64 bits saturate instead of wrapping.
  constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
  // These periods total (2^32 - 1) * (2^32 - 16) seconds, just below 2^64, so the result must be
  // exact. One more period changes the second factor to 2^32 + 44 and passes the limit.
  EXPECT_EQ(SnapshotSchedule::GetSpan(0, false, 4294967295u, 0, 71582788), 4294967295ull * 60 * 71582788ull);
  EXPECT_EQ(SnapshotSchedule::GetSpan(0, false, 4294967295u, 0, 71582789), kSaturated);
  // Calendar spans saturate as well, in both directions, although the dates they would reach lie
  // far outside any calendar library's range.
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2024, 1, 1), false, 0, 4294967295u, 4294967295ll), kSaturated);
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2024, 1, 1), true, 0, 4294967295u, 4294967295ll), kSaturated);
  // The begin stops at 0, but the length keeps the full saturated span and is not cut to the
  // distance actually available before the last due time.
  EXPECT_EQ(SnapshotSchedule::GetRetentionWindow(Schedule(Utc(2024, 1, 1), Months(4294967295u), 4294967295u),
                                                 Utc(2030, 1, 1)),
            (std::pair<uint64_t, uint64_t>{0, kSaturated}));
  // A month interval of 2^32 - 1 months is due once in 357 million years.
  const SnapshotSchedule rare = Schedule(Utc(2024, 1, 1), Months(4294967295u));
  // 10^15 seconds are about 32 million years, less than one period, so the start is still the last
  // due time.
  EXPECT_EQ(SnapshotSchedule::GetLastDueTime(rare, Utc(2024, 1, 1) + 1000000000000000ull), Utc(2024, 1, 1));
  // At the largest possible time only bounds are checked: the due time has moved on from the
  // start, and it still fits a signed 64-bit number.
  const uint64_t farthest = SnapshotSchedule::GetLastDueTime(rare, kSaturated);
  EXPECT_GT(farthest, Utc(2024, 1, 1));
  EXPECT_LE(farthest, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  // Zero periods have no length, whatever the interval.
  EXPECT_EQ(SnapshotSchedule::GetSpan(Utc(2024, 1, 1), false, 0, 1, 0), 0u);
}

// -- Stored form -------------------------------------------------------------------------

TEST(SnapshotScheduleKeysTest, KeysAndValuesHaveTheirEncodedLayout) {
  // Each byte of the id is different, so a swapped or reversed order in the key would be seen.
  boost::uuids::uuid id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  const Tuple key = MakeScheduleKey(id);
  // The layout is spelled out in bytes because existing stores depend on it: a round trip alone
  // would still pass if writing and reading changed together.
  std::string expected = {2, 5, 2, 3, 6};
  expected.append(reinterpret_cast<const char*>(id.data), 16);
  // Built from pointer and length, since the encoded form may contain zero bytes that would end a
  // C string.
  EXPECT_EQ(std::string(key.Data(), key.DataSize()), expected);

  const TupleRange range = MakeSchedulesRange();
  // The bounds share the key's first four bytes, but the key's fifth byte, 6, does not lie between
  // 10 and 11. A plain byte comparison would find no schedule in this range; it works through the
  // tuple comparator that the store is opened with.
  EXPECT_EQ(std::string(range.start.Data(), range.start.Size()), std::string({2, 5, 2, 3, 10}));
  EXPECT_EQ(std::string(range.end.Data(), range.end.Size()), std::string({2, 5, 2, 3, 11}));

  // The start has eight different bytes, so the expected value shows that numbers are stored with
  // the low byte first. The two hours appear as 0 months and 120 minutes; the unit itself is not
  // stored.
  const Tuple value =
      EncodeSchedule(Schedule(0x0102030405060708ull, SnapshotScheduleInterval::Parse("2h"), 9, "ab"));
  const std::string bytes(value.Data(), value.DataSize());
  const std::string expectedValue = std::string{1, 2, 0, 'a', 'b', 0} +                      // label
                                    std::string{4, 8, 7, 6, 5, 4, 3, 2, 1} +                 // start
                                    std::string{7, 10, 0, 3, 0, 0, 0, 0, 3, 120, 0, 0, 0} +  // (months, minutes)
                                    std::string{3, 9, 0, 0, 0};                              // retention
  EXPECT_EQ(bytes, expectedValue);
}

TEST(SnapshotScheduleKeysTest, ValuesDecodeBackAndDamagedOnesAreRefused) {
  // The values reach the limits of their fields. The last one has an undefined interval and no
  // label and still survives the round trip, so encoding and decoding do not apply the validator's
  // rules. The other intervals already use the largest unit that divides them, otherwise they
  // would read back in another one.
  const std::vector<SnapshotSchedule> schedules = {
      Schedule(Utc(2024, 5, 1), SnapshotScheduleInterval::Parse("1d"), 7, "Daily (main)"),
      Schedule(0, SnapshotScheduleInterval::Parse("2y"), 1, "yearly"),
      Schedule(UINT64_MAX, SnapshotScheduleInterval::Parse("2147483647m"), UINT32_MAX, std::string(40, 'z')),
      Schedule(5, SnapshotScheduleInterval(), 3, ""),
  };
  for (const SnapshotSchedule& schedule : schedules) {
    SCOPED_TRACE(schedule.label);
    EXPECT_EQ(DecodeSchedule(EncodeSchedule(schedule)), schedule);
  }
  // The unit is derived on reading: 24 hours read back as one day.
  EXPECT_EQ(
      DecodeSchedule(EncodeSchedule(Schedule(0, SnapshotScheduleInterval::Parse("24h"), 1))).interval.ToString(),
      "1d");

  Tuple noInterval;
  // Four elements, as in a good record, but the third is a number where the pair of months and
  // minutes belongs: the element count alone does not make a record valid.
  noInterval.Append(TupleElement(std::string("x")))
      .Append(TupleElement(uint64_t{1}))
      .Append(TupleElement(uint64_t{2}))
      .Append(TupleElement(uint32_t{3}));
  Tuple tooShort;
  tooShort.Append(TupleElement(std::string("x")));
  const Tuple good = EncodeSchedule(schedules[0]);
  // Cuts into the retention at the end, so the last element is announced but incomplete.
  const std::string cut(good.Data(), good.DataSize() - 3);
  // A wrong element type, too few elements, a truncated value and an empty one must all end in the
  // same error, so callers need to handle just one.
  for (const ConstTuple& damaged : {ConstTuple(noInterval), ConstTuple(tooShort), ConstTuple(cut), ConstTuple()}) {
    SCOPED_TRACE(damaged.DataSize());
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { DecodeSchedule(damaged); }),
              "Damaged snapshot schedule record");
  }

  // The label a damaged value still shows, as far as it can be read.
  Tuple numberFirst;
  // A string is present but not in first place; the label is taken from the first element and not
  // searched for.
  numberFirst.Append(TupleElement(uint32_t{3})).Append(TupleElement(std::string("x")));
  EXPECT_EQ(ReadScheduleLabel(good), "Daily (main)");
  // The label can be read although the record does not decode, since nothing after the first
  // element is needed. A truncated value fails as a whole, even though its label bytes are intact.
  EXPECT_EQ(ReadScheduleLabel(noInterval), "x");
  EXPECT_EQ(ReadScheduleLabel(tooShort), "x");
  EXPECT_EQ(ReadScheduleLabel(numberFirst), "");
  EXPECT_EQ(ReadScheduleLabel(ConstTuple(cut)), "") << "no well-formed tuple";
  EXPECT_EQ(ReadScheduleLabel(ConstTuple()), "");
}

// Schedules written to an LMDB store read back, after the store is closed
// and opened again, from the schedules range alone: records of the other
// parts of the bookkeeping key space stay outside it.
TEST(SnapshotScheduleKeysTest, StoredSchedulesSurviveAReopenOfTheStore) {
  TempDir dir;
  boost::uuids::random_generator newId;
  const std::vector<SnapshotSchedule> schedules = {
      Schedule(Utc(2024, 5, 1), SnapshotScheduleInterval::Parse("1d"), 7, "daily"),
      Schedule(Utc(2024, 5, 1, 3), SnapshotScheduleInterval::Parse("1mo"), 12, "monthly"),
  };
  // Opens the same directory each time with the tuple comparator, which fixes the key order. The
  // second call must find what the first one left there, hence the policy that keeps the files.
  auto open = [&dir] {
    auto store = std::make_unique<LMDBStore>(std::make_shared<TupleComparator>(),
                                             LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    return store;
  };
  {
    auto store = open();
    for (const SnapshotSchedule& schedule : schedules) {
      // Random ids make the key order in the store differ from run to run, which is why the
      // schedules are sorted after reading.
      const Tuple key = MakeScheduleKey(newId());
      const Tuple value = EncodeSchedule(schedule);
      store->Put(key.GetRange(), value.GetRange());
    }
    // Neighbours: a snapshot record (5, 1, id) and a later part (5, 4).
    Tuple snapshotRecord;
    snapshotRecord.Append(TupleElement(uint8_t{5}))
        .Append(TupleElement(uint8_t{1}))
        .Append(TupleElement(uint32_t{1}));
    Tuple later;
    later.Append(TupleElement(uint8_t{5})).Append(TupleElement(uint8_t{4}));
    // Neither neighbour holds a schedule as its value, so if the range let one in, decoding it
    // below would throw and the test would fail.
    store->Put(snapshotRecord.GetRange(), later.GetRange());
    store->Put(later.GetRange(), later.GetRange());
    // Flushed and closed before the second open, so the records read below come from the files and
    // not from the first store object.
    store->Flush();
    store->Close();
  }
  auto store = open();
  std::vector<SnapshotSchedule> read;
  auto iterator = store->GetIterator(MakeSchedulesRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    // Decoded within the loop, because LMDB's memory for a value is valid only as long as the read
    // transaction behind it.
    read.push_back(DecodeSchedule(ConstTuple(iterator->Value())));
  }
  iterator.reset();
  // Sorting by label restores the order of the expected list, "daily" before "monthly".
  std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  EXPECT_EQ(read, schedules);
}

// -- Setting --------------------------------------------------------------------------

TEST(SnapshotSchedulerSettingsTest, TheDefaultSchedulesStateIsAGlobalSmallNumber) {
  const Config::SettingDefinitionList& settings = Config::GetSnapshotSchedulerSettings();
  ASSERT_EQ(settings.size(), 1u);
  // The addresses are compared, not the contents: repeated calls return the same list, so
  // references into it stay usable.
  EXPECT_EQ(&settings, &Config::GetSnapshotSchedulerSettings()) << "built once";
  const Config::SettingDefinition& state = settings[0];
  EXPECT_EQ(state.GetFullName(), "SnapshotScheduler.DefaultSchedulesState");
  EXPECT_EQ(state.GetType(), TupleElementType::UInt32);
  // The default is stored as a tuple with one element, the number 0 in the setting's own type.
  EXPECT_EQ(ConstTuple(state.defaultValue).Get(0).GetUInt32(), 0u);
  EXPECT_EQ(state.localityFlags, Config::SettingDefinition::kGlobal);
  EXPECT_EQ(state.edit, Config::SettingDefinition::Edit::No);
  EXPECT_EQ(state.encryption, Config::SettingDefinition::Encryption::None);
  EXPECT_EQ(state.description,
            "Status of the default snapshot schedules. This setting is set automatically by the client and hub "
            "and should not be reconfigured.");
  // The allowed states are 0 to 3; both ends are covered here, and 4 is refused just below.
  for (uint32_t value = 0; value <= 3; ++value) {
    EXPECT_NO_THROW(state.CreateSetting(value)) << value;
  }
  EXPECT_THROW(state.CreateSetting(4u), SettingValidationFailedException);
  // The number 1 is within the allowed range, so the refusal comes from its 8-byte type alone. The
  // validator is called directly to pass it an element of that type.
  EXPECT_FALSE(state.validator(TupleElement(uint64_t{1}))) << "only a 4-byte integer";
}

}  // namespace
