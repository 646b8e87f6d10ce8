/*
 * Maps between times and log file names, and builds the node directory the files lie in. A name is
 * a UTC time to the second with its colons replaced; reading one strips the suffixes, restores the
 * colons, parses the text and then formats the result again to compare it with the stem.
 * IsActiveLogFile rests on that reading, so a stray file is logged instead of being taken for an
 * open log.
 */
#include "Audit/Stores/File/LogFileNames.h"

#include <algorithm>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Time/Utils/LocalTime.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

namespace {

// 9999-12-31T23:59:59Z: the last time a four-digit year names.
constexpr int64_t kLastNamedSecond = 253402300799;

}  // namespace

boost::filesystem::path MakeLogDirPath(const LogDirParams& params) {
  boost::filesystem::path path(kAuditDirName);
  if (params.prefixBuilder) {
    path /= params.prefixBuilder(params.nodeId);
  }
  return path / std::to_string(params.nodeId);
}

std::string LogFileStemForTime(uint64_t micros) {
  // The division drops the fraction of the second, so a name never stands for a time after the one
  // given.
  std::string text = FormatTime(static_cast<int64_t>(micros / 1000000), TimeZoneMode::Utc);
  std::replace(text.begin(), text.end(), ':', '.');
  return text;
}

std::string NewLogFileName(uint64_t micros) {
  return LogFileStemForTime(micros) + kLogFileSuffix + kActiveLogFileSuffix;
}

std::time_t TimeFromLogFileName(std::string_view name) {
  // The outer suffix has to go first: with ".active" still at the end, ".log" would not be found.
  size_t length = StripSuffix(name, kActiveLogFileSuffix);
  length = StripSuffix(name.substr(0, length), kLogFileSuffix);
  const std::string_view stem = name.substr(0, length);
  std::string text(stem);
  std::replace(text.begin(), text.end(), '.', ':');
  const int64_t seconds = ParseUtcIsoTime(text);
  // Only the names this system writes: the time parse is lenient ("T93559359"
  // reads as hours), and such a name stands for a time whose own name differs.
  if (seconds >= 0 &&
      (seconds > kLastNamedSecond || LogFileStemForTime(static_cast<uint64_t>(seconds) * 1000000) != stem)) {
    ORVIK_THROW(InvalidArgumentException("Not an audit log file name: " + std::string(name)));
  }
  return static_cast<std::time_t>(seconds);
}

bool IsActiveLogFile(const boost::filesystem::path& path) {
  try {
    TimeFromLogFileName(path.filename().string());
  } catch (const InvalidArgumentException&) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Invalid audit log file encountered: " << path);
    return false;
  }
  // The name has been read without a throw, so its last extension alone tells open from closed.
  return path.extension() == kActiveLogFileSuffix;
}

std::optional<int> ToInt(const boost::filesystem::path& path) {
  try {
    return std::stoi(path.filename().string());
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

size_t StripSuffix(std::string_view name, std::string_view suffix) {
  return name.ends_with(suffix) ? name.size() - suffix.size() : name.size();
}
