#include "KeyStore/SnapshotManager/SnapshotSchedule.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <optional>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"

namespace {

using Type = SnapshotScheduleInterval::Type;

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kShortestMonthSeconds = 28 * 86400;
constexpr int kCalendarCycleMonths = 4800;
constexpr size_t kMaxLabelBytes = 40;
// Month indices (year * 12 + month - 1) beyond this are far past any time
// that seconds in 64 bits can name; refusing them keeps the day arithmetic
// below from overflowing.
constexpr int64_t kMaxMonthIndex = 12 * int64_t{10'000'000'000'000};

uint32_t MinutesPerUnit(Type type) {
  switch (type) {
    case Type::Minutes:
      return 1;
    case Type::Hours:
      return 60;
    case Type::Days:
      return 1440;
    case Type::Weeks:
      return 10080;
    default:
      return 0;
  }
}

const char* Suffix(Type type) {
  switch (type) {
    case Type::Minutes:
      return "m";
    case Type::Hours:
      return "h";
    case Type::Days:
      return "d";
    case Type::Weeks:
      return "w";
    case Type::Months:
      return "mo";
    case Type::Years:
      return "y";
    default:
      return "";
  }
}

// Civil calendar on day numbers (days since 1970-01-01, proleptic
// Gregorian), exact for every year that 64-bit day numbers reach.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  int64_t year;
  int64_t month;  // 1..12
  int64_t day;    // 1..31
};

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t LastDayOfMonth(int64_t year, int64_t month) {
  switch (month) {
    case 2: {
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      return leap ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

// `seconds` moved by `months` calendar months in UTC, the time of day kept:
// a date on the last day of its month lands on the last day of the target
// month, any other keeps its day, clamped to the target month's length.
// Empty when the result does not fit signed 64-bit seconds.
std::optional<int64_t> AddMonths(int64_t seconds, int64_t months) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t timeOfDay = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  int64_t target = 0;
  if (__builtin_add_overflow(date.year * 12 + (date.month - 1), months, &target) || target > kMaxMonthIndex ||
      target < -kMaxMonthIndex) {
    return std::nullopt;
  }
  const int64_t year = FloorDiv(target, 12);
  const int64_t month = target - year * 12 + 1;
  const int64_t lastDay = LastDayOfMonth(year, month);
  const int64_t day = date.day == LastDayOfMonth(date.year, date.month) ? lastDay : std::min(date.day, lastDay);
  int64_t result = 0;
  if (__builtin_mul_overflow(DaysFromCivil(year, month, day), kSecondsPerDay, &result) ||
      __builtin_add_overflow(result, timeOfDay, &result)) {
    return std::nullopt;
  }
  return result;
}

// `k` month intervals of `months` forward from `time`; empty when out of
// reach of signed 64-bit seconds. `time` fits signed 64 bits.
std::optional<uint64_t> AdvanceMonths(uint64_t time, uint64_t k, uint32_t months) {
  int64_t total = 0;
  if (k > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(k), static_cast<int64_t>(months), &total)) {
    return std::nullopt;
  }
  const std::optional<int64_t> moved = AddMonths(static_cast<int64_t>(time), total);
  if (!moved) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(*moved);
}

bool AtOrBefore(const std::optional<uint64_t>& time, uint64_t now) { return time && *time <= now; }

// Whether stepping from `time` month by month can no longer change its day:
// a day below 28 exists in every month and is never the last, and the last
// day of a month stays the last.
bool HasSteadyDay(uint64_t time) {
  const CivilDate date = CivilFromDays(static_cast<int64_t>(time / kSecondsPerDay));
  return date.day < 28 || date.day == LastDayOfMonth(date.year, date.month);
}

uint64_t LastMonthlyDueTime(uint64_t start, uint32_t months, uint64_t now) {
  if (start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return start;
  }
  // Each step adds to the previous due time, so a day of 28 to 30 changes
  // the first time a step lands on a month too short for it or ending on it
  // (a February of a common year for 28), and is steady from then on. The
  // calendar repeats every 400 years (4800 months), and so do the months
  // and years a step sequence visits: a day still unsteady after 4800
  // steps never meets such a month, and the direct sum of the months equals
  // the step-by-step one.
  uint64_t due = start;
  for (int step = 0; step < kCalendarCycleMonths && !HasSteadyDay(due); ++step) {
    const std::optional<uint64_t> next = AdvanceMonths(due, 1, months);
    if (!AtOrBefore(next, now)) {
      return due;
    }
    due = *next;
  }
  // The largest k with due + k intervals <= now, by bisection: every
  // interval is at least `months` * 28 days, so `high` is past now.
  uint64_t low = 0;
  uint64_t high = (now - due) / (kShortestMonthSeconds * months) + 1;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    if (AtOrBefore(AdvanceMonths(due, middle, months), now)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low == 0 ? due : *AdvanceMonths(due, low, months);
}

[[noreturn]] void ThrowIntervalOutOfRange(int count) {
  ORVIK_THROW(InvalidArgumentException("Invalid 'interval' is out of range"), std::to_string(count));
}

}  // namespace

// -- SnapshotScheduleInterval ---------------------------------------------------------

uint32_t SnapshotScheduleInterval::GetCount() const {
  switch (type) {
    case Type::Minutes:
    case Type::Hours:
    case Type::Days:
    case Type::Weeks:
      return minutes / MinutesPerUnit(type);
    case Type::Months:
      return months;
    case Type::Years:
      return months / 12;
    default:
      return 0;
  }
}

void SnapshotScheduleInterval::SetCount(int count) {
  uint32_t perUnit = 0;
  switch (type) {
    case Type::Minutes:
    case Type::Hours:
    case Type::Days:
    case Type::Weeks:
      perUnit = MinutesPerUnit(type);
      break;
    case Type::Months:
      perUnit = 1;
      break;
    case Type::Years:
      perUnit = 12;
      break;
    default:
      return;
  }
  if (count < 0) {
    ThrowIntervalOutOfRange(count);
  }
  // Taken in 64 bits: a product past the 32-bit field would wrap to an
  // interval nobody asked for.
  const uint64_t total = static_cast<uint64_t>(count) * perUnit;
  if (total > std::numeric_limits<uint32_t>::max()) {
    ThrowIntervalOutOfRange(count);
  }
  if (type == Type::Months || type == Type::Years) {
    months = static_cast<uint32_t>(total);
    minutes = 0;
  } else {
    minutes = static_cast<uint32_t>(total);
    months = 0;
  }
}

std::string SnapshotScheduleInterval::ToString() const {
  if (type == Type::Undefined) {
    return std::string();
  }
  return std::to_string(GetCount()) + Suffix(type);
}

SnapshotScheduleInterval::Type SnapshotScheduleInterval::TypeFromSuffix(const std::string& text) {
  if (text.empty()) {
    return Type::Undefined;
  }
  switch (text.back()) {
    case 'm':
      return Type::Minutes;
    case 'h':
      return Type::Hours;
    case 'd':
      return Type::Days;
    case 'w':
      return Type::Weeks;
    case 'y':
      return Type::Years;
    case 'o':
      return text.size() >= 2 && text[text.size() - 2] == 'm' ? Type::Months : Type::Undefined;
    default:
      return Type::Undefined;
  }
}

int SnapshotScheduleInterval::GetIntervalCount(const std::string& text, Type type) {
  const size_t suffixLength = type == Type::Months ? 2 : 1;
  const std::string number = text.substr(0, text.size() >= suffixLength ? text.size() - suffixLength : 0);
  const int count = ExecuteSafe([&number] { return boost::lexical_cast<int32_t>(number); });
  return std::max(count, 0);
}

SnapshotScheduleInterval SnapshotScheduleInterval::Parse(const std::string& text) {
  const Type type = TypeFromSuffix(text);
  if (type == Type::Undefined) {
    return SnapshotScheduleInterval();
  }
  return FromCount(GetIntervalCount(text, type), type);
}

SnapshotScheduleInterval SnapshotScheduleInterval::FromCount(int count, Type type) {
  SnapshotScheduleInterval interval;
  if (type == Type::Undefined || count == 0) {
    return interval;
  }
  interval.type = type;
  interval.SetCount(count);
  return interval;
}

SnapshotScheduleInterval SnapshotScheduleInterval::FromMonthsAndMinutes(uint32_t months, uint32_t minutes) {
  SnapshotScheduleInterval interval;
  if ((months == 0) == (minutes == 0)) {
    return interval;
  }
  interval.type = DeriveType(months, minutes);
  interval.months = months;
  interval.minutes = minutes;
  return interval;
}

SnapshotScheduleInterval::Type SnapshotScheduleInterval::DeriveType(uint32_t months, uint32_t minutes) {
  if (months != 0) {
    return months >= 12 && months % 12 == 0 ? Type::Years : Type::Months;
  }
  for (const Type type : {Type::Weeks, Type::Days, Type::Hours}) {
    if (minutes % MinutesPerUnit(type) == 0) {
      return type;
    }
  }
  return Type::Minutes;
}

// -- SnapshotSchedule ---------------------------------------------------------------

uint64_t SnapshotSchedule::StartTimeToSeconds(std::string text, bool local) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }),
             text.end());
  boost::posix_time::ptime parsed;
  try {
    parsed = boost::posix_time::from_iso_string(text);
  } catch (const boost::bad_lexical_cast&) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'start' format!"));
  }
  if (parsed.is_special()) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'start' format!"));
  }
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // total_seconds truncates toward zero: half a second before the epoch
  // still reads as 0.
  const int64_t seconds = (parsed - epoch).total_seconds();
  if (seconds < 0) {
    throw boost::numeric::positive_overflow();
  }
  const time_t asTime = static_cast<time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&asTime, &fields) == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'start' format!"));
  }
  if (!local) {
    return static_cast<uint64_t>(seconds);
  }
  // The parsed fields are wall-clock time where the process runs.
  tzset();
  fields.tm_isdst = -1;
  time_t localSeconds = mktime(&fields);
  if (localSeconds == -1) {
    gmtime_r(&asTime, &fields);
    fields.tm_isdst = 0;
    localSeconds = mktime(&fields);
  }
  // A local time just after the epoch in a zone east of UTC lies before it:
  // as an unsigned start it would wrap to a time far in the future.
  if (localSeconds < 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'start' format!"), text);
  }
  return static_cast<uint64_t>(localSeconds);
}

std::string SnapshotSchedule::StartTimeToString(uint64_t seconds, bool local) {
  const time_t asTime = static_cast<time_t>(seconds);
  std::tm fields{};
  const bool converted = local ? localtime_r(&asTime, &fields) != nullptr : gmtime_r(&asTime, &fields) != nullptr;
  if (!converted) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'start' format!"), std::to_string(seconds));
  }
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &fields);
  return std::string(text, length);
}

uint64_t SnapshotSchedule::GetLastDueTime(const SnapshotSchedule& schedule, uint64_t now) {
  if (now < schedule.start) {
    return schedule.start;
  }
  if (schedule.interval.minutes != 0) {
    const uint64_t period = uint64_t{schedule.interval.minutes} * 60;
    return now - (now - schedule.start) % period;
  }
  if (schedule.interval.months != 0) {
    return LastMonthlyDueTime(schedule.start, schedule.interval.months, now);
  }
  // An undefined interval (a damaged record) has no due time but the start.
  return schedule.start;
}

uint64_t SnapshotSchedule::GetSpan(uint64_t time, bool backward, uint32_t minutes, uint32_t months, int64_t n) {
  constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
  if (n <= 0) {
    return 0;
  }
  if (minutes != 0) {
    uint64_t span = 0;
    return __builtin_mul_overflow(uint64_t{minutes} * 60, static_cast<uint64_t>(n), &span) ? kSaturated : span;
  }
  if (months == 0) {
    return 0;
  }
  int64_t total = 0;
  if (time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(months), n, &total)) {
    return kSaturated;
  }
  const int64_t from = static_cast<int64_t>(time);
  const std::optional<int64_t> to = AddMonths(from, backward ? -total : total);
  if (!to) {
    return kSaturated;
  }
  // The difference of two signed 64-bit values always fits unsigned 64 bits.
  return backward ? static_cast<uint64_t>(from) - static_cast<uint64_t>(*to)
                  : static_cast<uint64_t>(*to) - static_cast<uint64_t>(from);
}

uint64_t SnapshotSchedule::GetRetentionSpan(const SnapshotSchedule& schedule, uint64_t time) {
  return GetSpan(time, false, schedule.interval.minutes, schedule.interval.months, schedule.retention);
}

std::pair<uint64_t, uint64_t> SnapshotSchedule::GetRetentionWindow(const SnapshotSchedule& schedule, uint64_t now) {
  const uint64_t last = GetLastDueTime(schedule, now);
  const uint64_t span = GetSpan(last, true, schedule.interval.minutes, schedule.interval.months,
                                static_cast<int64_t>(schedule.retention) - 1);
  return {span >= last ? 0 : last - span, span};
}

// -- SnapshotSchedulesValidator -------------------------------------------------------

void SnapshotSchedulesValidator::ValidateLabel(const std::string& label) {
  if (label.empty()) {
    ORVIK_THROW(InvalidArgumentException("Invalid schedule label: empty label"));
  }
  if (label.size() > kMaxLabelBytes) {
    ORVIK_THROW(InvalidArgumentException("Invalid schedule label: label too long"));
  }
  for (const char c : label) {
    const bool allowed =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == ' ' || c == '(' || c == ')';
    if (!allowed) {
      ORVIK_THROW(InvalidArgumentException("Invalid schedule label: invalid character contained in label"));
    }
  }
}

void SnapshotSchedulesValidator::ValidateInterval(const SnapshotScheduleInterval& interval) {
  if (interval.type == SnapshotScheduleInterval::Type::Undefined) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'interval' has undefined type"));
  }
  if (interval.months == 0 && interval.minutes == 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'interval' has no months or minutes set"));
  }
}

void SnapshotSchedulesValidator::ValidateRetention(uint32_t retention) {
  if (retention == 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'retention' format"));
  }
}
