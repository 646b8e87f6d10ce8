#include "Audit/Stores/File/LogFileNames.h"

#include <algorithm>
#include <stdexcept>

#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Time/Utils/LocalTime.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"

boost::filesystem::path MakeLogDirPath(const LogDirParams& params) {
  boost::filesystem::path path(kAuditDirName);
  if (params.prefixBuilder) {
    path /= params.prefixBuilder(params.nodeId);
  }
  return path / std::to_string(params.nodeId);
}

std::string LogFileStemForTime(uint64_t micros) {
  std::string text = FormatTime(static_cast<int64_t>(micros / 1000000), TimeZoneMode::Utc);
  std::replace(text.begin(), text.end(), ':', '.');
  return text;
}

std::string NewLogFileName(uint64_t micros) {
  return LogFileStemForTime(micros) + kLogFileSuffix + kActiveLogFileSuffix;
}

std::time_t TimeFromLogFileName(std::string_view name) {
  size_t length = StripSuffix(name, kActiveLogFileSuffix);
  length = StripSuffix(name.substr(0, length), kLogFileSuffix);
  std::string text(name.substr(0, length));
  std::replace(text.begin(), text.end(), '.', ':');
  return static_cast<std::time_t>(ParseUtcIsoTime(text));
}

bool IsActiveLogFile(const boost::filesystem::path& path) {
  try {
    TimeFromLogFileName(path.filename().string());
  } catch (const InvalidArgumentException&) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Invalid audit log file encountered: " << path);
    return false;
  }
  return path.extension() == kActiveLogFileSuffix;
}

void RenameActiveLogFile(const ActorRef& fileSystem, const boost::filesystem::path& path) {
  boost::filesystem::path closed = path;
  closed.replace_extension();
  AwaitMove(fileSystem, path, closed, false);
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
