#include "Common/Time/Utils/LocalTime.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/date_parsing.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

const boost::posix_time::ptime& ParseEpoch() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

// The fields of `text` between any of `delimiters`, empty ones dropped: the
// way Boost.Date_Time's parsers cut their input.
std::vector<std::string_view> Fields(std::string_view text, std::string_view delimiters, size_t limit) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  while (fields.size() < limit) {
    begin = text.find_first_not_of(delimiters, begin);
    if (begin == std::string_view::npos) {
      break;
    }
    const size_t end = std::min(text.find_first_of(delimiters, begin), text.size());
    fields.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return fields;
}

// Boost's conversion of a text into a 16-bit number multiplies in int before
// it looks at the character, which overflows (undefined behaviour) on long
// fields that hold other characters. Such a field can only end in Boost's own
// conversion error, so it is given that error before Boost reads it.
void CheckSmallNumberField(std::string_view field) {
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    field.remove_prefix(1);
  }
  const bool digits = !field.empty() && field.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) {
    throw boost::bad_lexical_cast();
  }
}

// Year, month and day, as boost::date_time::parse_date reads them (a field
// left out is 0). Boost ends by building the date from the three numbers in
// one call, whose arguments are checked in the order the compiler evaluates
// them (GCC from the day, clang from the year): with more than one bad field
// the message depended on the compiler. They are checked one by one here,
// day, month, year, the order this system has always reported.
boost::gregorian::date ParseDate(const std::string& text) {
  const std::vector<std::string_view> fields = Fields(text, ",-. /", 3);
  unsigned short numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string field(fields[i]);
    // A month that starts with a letter is looked up by name instead.
    if (i == 1 && !(field[0] >= '0' && field[0] <= '9')) {
      numbers[i] = boost::date_time::month_str_to_ushort<boost::gregorian::greg_month>(field);
    } else {
      CheckSmallNumberField(field);
      numbers[i] = boost::lexical_cast<unsigned short>(field);
    }
  }
  const boost::gregorian::greg_day day(numbers[2]);
  const boost::gregorian::greg_month month(numbers[1]);
  const boost::gregorian::greg_year year(numbers[0]);
  return boost::gregorian::date(year, month, day);
}

// Hours, minutes, seconds and fraction, as
// boost::date_time::parse_delimited_time_duration reads them.
boost::posix_time::time_duration ParseTimeOfDay(const std::string& text) {
  const std::vector<std::string_view> fields = Fields(text, "-:,.", 3);
  // Hours are converted as int, which has no such fault.
  for (size_t i = 1; i < fields.size(); ++i) {
    CheckSmallNumberField(fields[i]);
  }
  return boost::date_time::parse_delimited_time_duration<boost::posix_time::time_duration>(text);
}

// boost::date_time::parse_delimited_time with "T", or a date alone.
boost::posix_time::ptime ParseUtcTimePoint(const std::string& text) {
  constexpr size_t kDateOnlyLength = 10;
  if (text.size() == kDateOnlyLength) {
    return boost::posix_time::ptime(ParseDate(text));
  }
  const size_t separator = text.find('T');
  const std::string date = text.substr(0, separator);
  const std::string timeOfDay = separator == std::string::npos ? std::string() : text.substr(separator + 1);
  const boost::gregorian::date day = ParseDate(date);
  return boost::posix_time::ptime(day, ParseTimeOfDay(timeOfDay));
}

}  // namespace

std::string FormatTime(int64_t seconds, TimeZoneMode mode) {
  std::tm calendar{};
  const auto time = static_cast<time_t>(seconds);
  const char* format;
  if (mode == TimeZoneMode::Local) {
    localtime_r(&time, &calendar);
    format = "%Y-%m-%dT%H:%M:%S%z";
  } else {
    gmtime_r(&time, &calendar);
    format = "%Y-%m-%dT%H:%M:%SZ";
  }
  // Room for every year a calendar record can hold; strftime leaves the
  // buffer undefined when the text does not fit, so only its count is used.
  char text[64] = {};
  const size_t length = std::strftime(text, sizeof(text), format, &calendar);
  return std::string(text, length);
}

std::string FormatCurrentTime(TimeZoneMode mode) { return FormatTime(static_cast<int64_t>(::time(nullptr)), mode); }

std::string FormatTimeUs(uint64_t microseconds, TimeZoneMode mode) {
  const auto seconds = static_cast<int64_t>(microseconds / 1000000);
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%06" PRIu64, microseconds % 1000000);
  return FormatTime(seconds, mode) + fraction;
}

std::string FormatUtcIsoTime(uint64_t seconds) {
  const auto time = static_cast<time_t>(boost::numeric_cast<int64_t>(seconds));
  std::tm calendar{};
  gmtime_r(&time, &calendar);
  char text[64];
  std::snprintf(text, sizeof(text), "%" PRId64 "-%02d-%02dT%02d:%02d:%02dZ", int64_t{calendar.tm_year} + 1900,
                calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
  return text;
}

int64_t ParseUtcIsoTime(std::string_view text) {
  if (text.empty() || text.back() != 'Z') {
    ORVIK_THROW(InvalidArgumentException("No UTC timezone designator" + std::string(text)));
  }
  const std::string rest(text.substr(0, text.size() - 1));
  try {
    return (ParseUtcTimePoint(rest) - ParseEpoch()).total_seconds();
  } catch (const std::exception& e) {
    ORVIK_THROW(InvalidArgumentException(e.what()));
  }
}

int64_t UtcToLocalTime(int64_t seconds) {
  ::tzset();
  using Adjustor = boost::date_time::c_local_adjustor<boost::posix_time::ptime>;
  const boost::posix_time::ptime local =
      Adjustor::utc_to_local(boost::posix_time::from_time_t(static_cast<time_t>(seconds)));
  return static_cast<int64_t>(boost::posix_time::to_time_t(local));
}

std::tm ToUtcCalendar(int64_t seconds) {
  std::tm calendar{};
  const auto time = static_cast<time_t>(seconds);
  gmtime_r(&time, &calendar);
  return calendar;
}

std::tm ToLocalCalendar(int64_t seconds) {
  std::tm calendar{};
  const auto time = static_cast<time_t>(seconds);
  localtime_r(&time, &calendar);
  return calendar;
}

int64_t LocalToUtcTime(int64_t seconds) {
  ::tzset();
  std::tm calendar = ToUtcCalendar(seconds);
  calendar.tm_isdst = -1;
  time_t result = std::mktime(&calendar);
  if (result == -1) {
    calendar = ToUtcCalendar(seconds);
    calendar.tm_isdst = 0;
    result = std::mktime(&calendar);
  }
  return static_cast<int64_t>(result);
}
