#include "Audit/Stores/File/Helpers/FileHelpers.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "Common/Time/Utils/LocalTime.h"

namespace {

std::tm UtcCalendar(uint64_t micros) { return ToUtcCalendar(static_cast<int64_t>(GetAuditTimeSeconds(micros))); }

}  // namespace

uint64_t GetAuditTimeSeconds(uint64_t micros) { return micros / 1000000; }

int GetUtcYear(uint64_t micros) { return UtcCalendar(micros).tm_year + 1900; }

int GetUtcMonth(uint64_t micros) { return UtcCalendar(micros).tm_mon + 1; }

bool IsOtherMonthNumber(uint64_t firstMicros, uint64_t secondMicros) {
  return GetUtcMonth(firstMicros) != GetUtcMonth(secondMicros);
}

std::string FormatTwoDigits(unsigned value) {
  std::string text = std::to_string(value);
  return value < 10 ? "0" + text : text;
}

uint64_t CalendarToMicros(int year, int month, int day) {
  // Each part is checked as it is built, in the order the errors are
  // promised; the whole date then checks the day against the month.
  const boost::gregorian::greg_day dayPart(static_cast<unsigned short>(day < 0 || day > 0xFFFF ? 0 : day));
  const boost::gregorian::greg_month monthPart(static_cast<unsigned short>(month < 0 || month > 0xFFFF ? 0 : month));
  const boost::gregorian::greg_year yearPart(static_cast<unsigned short>(year < 0 || year > 0xFFFF ? 0 : year));
  const boost::gregorian::date date(yearPart, monthPart, dayPart);
  const int64_t days = (date - boost::gregorian::date(1970, 1, 1)).days();
  constexpr uint64_t kMicrosPerDay = 86400ULL * 1000000ULL;
  return static_cast<uint64_t>(days) * kMicrosPerDay;
}

uint64_t ScaleCapacity(uint64_t size) { return static_cast<uint64_t>(static_cast<double>(size) * 1.1); }

bool IsFirstPathComponent(const boost::filesystem::path& path, std::string_view name) {
  auto element = path.begin();
  if (element == path.end()) {
    return false;
  }
  if (element->native() == "/") {
    ++element;
  }
  return element != path.end() && element->native() == name;
}

bool LogLineSplitter::Feed(std::string_view chunk, const LineCallback& onLine) {
  pending_.append(chunk);
  size_t start = 0;
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    if (!onLine(std::string_view(pending_).substr(start, end - start))) {
      return false;
    }
    start = end + 1;
  }
  pending_.erase(0, start);
  return true;
}
