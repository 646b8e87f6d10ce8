// Snapshot schedules: a schedule asks for a snapshot of the kelsum every
// interval from a start time and keeps the newest `retention` of them. This
// header holds the records, the text forms local tools give them in, their
// checks and the time arithmetic of due times and retention windows. The
// stored form is in SnapshotScheduleKeys.h.
//
// Plain values and static functions: no state, any thread.
//
// Time arithmetic is 64-bit throughout: an interval may be as long as the
// 32-bit `minutes` field holds (about 8000 years), and its span in seconds,
// or that of many retained intervals, does not fit 32 bits. Spans too long
// for 64 bits saturate at UINT64_MAX instead of wrapping.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

/// A length of time in minutes (the types Minutes to Weeks) or calendar
/// months (Months, Years). Exactly one of `months` and `minutes` is non-zero
/// in a defined interval; all fields are zero in an undefined one.
class SnapshotScheduleInterval {
 public:
  /// The unit the interval is written in.
  enum class Type : uint8_t {
    Undefined = 0,
    Minutes = 1,  ///< "m"
    Hours = 2,    ///< "h"
    Days = 3,     ///< "d"
    Weeks = 4,    ///< "w"
    Months = 5,   ///< "mo"
    Years = 6,    ///< "y"
  };

  Type type = Type::Undefined;
  uint32_t months = 0;
  uint32_t minutes = 0;

  /// The number of units; 0 for Undefined.
  uint32_t GetCount() const;
  /// Fills the fields of the current type from a count of units; nothing for
  /// Undefined. A count below 0, or one whose minutes or months do not fit
  /// 32 bits, throws InvalidArgumentException "Invalid 'interval' is out of
  /// range" and leaves the interval unchanged.
  void SetCount(int count);
  /// The count and the unit's suffix ("12h", "6mo"); empty for Undefined.
  std::string ToString() const;

  /// The type a text's suffix names: by its last character 'm', 'h', 'd',
  /// 'w', 'y'; "mo" (two or more characters ending so) for Months. Anything
  /// else, the empty text included, is Undefined.
  static Type TypeFromSuffix(const std::string& text);
  /// The signed 32-bit decimal number in front of the suffix of `type`; 0
  /// when it is no such number (the failure is logged at debug level) or is
  /// negative.
  static int GetIntervalCount(const std::string& text, Type type);
  /// The interval a text such as "90m", "12h", "7d", "2w", "6mo" or "1y"
  /// describes; undefined when the suffix is unknown or the count is not a
  /// positive number. Throws as SetCount for a count too large to hold.
  static SnapshotScheduleInterval Parse(const std::string& text);
  /// Undefined for the type Undefined or a count of 0, else SetCount's
  /// interval (which may throw).
  static SnapshotScheduleInterval FromCount(int count, Type type);
  /// The stored form read back: the field that is non-zero with the largest
  /// unit that divides it; undefined unless exactly one is non-zero.
  static SnapshotScheduleInterval FromMonthsAndMinutes(uint32_t months, uint32_t minutes);
  /// Months: Years when a non-zero multiple of 12, else Months. Otherwise the
  /// largest of Weeks, Days, Hours whose minutes divide `minutes`, else
  /// Minutes.
  static Type DeriveType(uint32_t months, uint32_t minutes);

  bool operator==(const SnapshotScheduleInterval& other) const = default;
};

/// One schedule.
class SnapshotSchedule {
 public:
  /// Unique within the kelsum, compared without regard to case.
  std::string label;
  /// The first due time, seconds since 1970-01-01T00:00:00 UTC.
  uint64_t start = 0;
  SnapshotScheduleInterval interval;
  /// How many of the newest scheduled snapshots are kept; at least 1.
  uint32_t retention = 0;

  bool operator==(const SnapshotSchedule& other) const = default;

  /// Seconds since the epoch of an ISO time text ("2024-05-01T10:30:00";
  /// punctuation is ignored, so "2024/05/01T10.30.00" is the same), read as
  /// local wall-clock time when `local` is set, else as UTC. A malformed
  /// number, or a local time before the epoch, throws
  /// InvalidArgumentException "Invalid 'start' format!"; a date out of range
  /// or a text without a time part throws the date library's out-of-range
  /// error; a UTC time a second or more before the epoch throws
  /// boost::numeric::positive_overflow.
  static uint64_t StartTimeToSeconds(std::string text, bool local);
  /// "YYYY-MM-DD HH:MM" of the seconds, in local time when `local` is set.
  static std::string StartTimeToString(uint64_t seconds, bool local);

  /// The latest due time at or before `now`; `start` when now is before it
  /// or the interval is undefined. Month steps add to the previous due time:
  /// a due time on the last day of its month stays on the last day, any
  /// other keeps its day, clamped to the month's length.
  static uint64_t GetLastDueTime(const SnapshotSchedule& schedule, uint64_t now);
  /// The seconds that `n` intervals (of `minutes`, or else of `months`)
  /// cover forward from `time`, or backward to it when `backward` is set;
  /// 0 for n <= 0, UINT64_MAX when the span does not fit.
  static uint64_t GetSpan(uint64_t time, bool backward, uint32_t minutes, uint32_t months, int64_t n);
  /// GetSpan forward from `time` over `retention` intervals.
  static uint64_t GetRetentionSpan(const SnapshotSchedule& schedule, uint64_t time);
  /// (oldest due time still kept, span from it to the latest due time at
  /// `now`): the span covers `retention` - 1 intervals back from the latest
  /// due time; the oldest time stops at 0 when the span reaches past the
  /// epoch.
  static std::pair<uint64_t, uint64_t> GetRetentionWindow(const SnapshotSchedule& schedule, uint64_t now);
};

/// The checks of what local tools give; each throws InvalidArgumentException
/// at the first rule broken, in the order listed.
class SnapshotSchedulesValidator {
 public:
  /// 1 to 40 bytes, each a letter or digit (isalnum) or one of "-_ ()":
  /// "Invalid schedule label: empty label", "... label too long",
  /// "... invalid character contained in label".
  static void ValidateLabel(const std::string& label);
  /// "Invalid 'interval' has undefined type", "Invalid 'interval' has no
  /// months or minutes set".
  static void ValidateInterval(const SnapshotScheduleInterval& interval);
  /// "Invalid 'retention' format" for 0.
  static void ValidateRetention(uint32_t retention);
};
