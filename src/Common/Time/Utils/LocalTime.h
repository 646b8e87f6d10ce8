// Time texts (ISO 8601, UTC or local) and the calendar conversions between
// UTC and local wall-clock seconds. Everything may run on any thread; the
// local forms follow the process-wide time-zone setting (TZ).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

/// The zone in which a time is written. Every value other than Local
/// formats as UTC.
enum class TimeZoneMode : int32_t {
  Utc = 0,
  Local = 1,
};

/// Wall-clock seconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" (UTC) or
/// "%Y-%m-%dT%H:%M:%S%z" (Local, e.g. "1970-01-01T14:00:00+0200"). Uses the
/// time-zone setting current at the call without refreshing it.
std::string FormatTime(int64_t seconds, TimeZoneMode mode);

/// FormatTime of the current time in whole seconds.
std::string FormatCurrentTime(TimeZoneMode mode);

/// FormatTime of the whole seconds, then "." and the microseconds as six
/// digits. The fraction follows the zone designator: 5 us in UTC gives
/// "1970-01-01T00:00:00Z.000005".
std::string FormatTimeUs(uint64_t microseconds, TimeZoneMode mode);

/// UTC text built field by field: the year without padding, the other fields
/// two digits each, then "Z". Throws boost::numeric::positive_overflow for a
/// value above the largest signed 64-bit number.
std::string FormatUtcIsoTime(uint64_t seconds);

/// Seconds since the epoch of a UTC text "<date>Z" or "<date>T<time>Z"; a
/// fraction of a second is dropped (truncation toward zero, so times before
/// 1970 give negative values). The date is year, month (number or English
/// name), day; years 1400 to 9999. Throws InvalidArgumentException
/// "No UTC timezone designator<text>" when the text does not end in "Z", and
/// InvalidArgumentException with the parser's message for any other fault.
int64_t ParseUtcIsoTime(std::string_view text);

/// Seconds whose UTC reading equals the local wall-clock reading of `seconds`
/// (not negative): 12:00 UTC in a zone two hours east gives 14:00 "as UTC".
/// Refreshes the time-zone setting first; the conversion library's errors
/// pass on unchanged.
int64_t UtcToLocalTime(int64_t seconds);

/// Zero-filled calendar records filled by gmtime_r / localtime_r (left zero
/// when the conversion fails).
std::tm ToUtcCalendar(int64_t seconds);
std::tm ToLocalCalendar(int64_t seconds);

/// The inverse of UtcToLocalTime: a local wall-clock reading written as if it
/// were UTC becomes the real instant. Refreshes the time-zone setting first;
/// lets the library decide on daylight saving time and, when that fails,
/// retries as standard time. Returns -1 when neither conversion succeeds.
int64_t LocalToUtcTime(int64_t seconds);
