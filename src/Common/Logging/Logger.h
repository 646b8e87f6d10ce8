// The mixin of every class that logs, and the macros that write log lines.
//
// A class that logs derives from Logger (or holds one) and writes a line with
//   ORVIK_LOG_WARNING(*this, "Cannot open " << path << ": " << reason);
// The pieces are only evaluated when the logger admits the level, so a line
// below the logger's level costs one comparison.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "Common/Logging/LogLevel.h"

namespace Poco {
class Logger;
}

/// Names a logger of the logging library. A child's full name is its parent's
/// full name, "." and its own name, so levels set on "DataCache" also reach
/// "DataCache.PageMapper" when the child is created afterwards. A name holding
/// "/" is warned about (at warning level, through the new logger) but used.
///
/// Creating the first Logger of the process sets up the process-wide
/// LoggingSystem, so the channel chain exists before any line is written.
/// Library loggers live until the LoggingSystem ends at process exit; a Logger
/// may be copied freely and used from any thread.
class Logger {
 public:
  explicit Logger(const std::string& name);
  Logger(const Logger& parent, const std::string& name);

  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  ~Logger() = default;

  /// The library logger this object writes to.
  Poco::Logger& GetLogger() const noexcept { return *logger_; }

  /// Whether the logger currently writes messages of `level`: one load and one
  /// comparison, safe to call from any thread.
  bool IsEnabled(LogLevel level) const noexcept { return *level_ >= static_cast<int>(level); }

 protected:
  /// Wraps an existing library logger without touching the LoggingSystem (the
  /// LoggingSystem itself is the Logger of the root logger).
  explicit Logger(Poco::Logger& libraryLogger) noexcept;

 private:
  Poco::Logger* logger_;
  // Points at the library logger's own level, so the check stays inline
  // without the library's headers.
  const int* level_;
};

namespace CommonInternal {

/// One log line under construction: a log stream on the logger at the line's
/// priority, ended (which sends one message) when the object goes away.
/// Only the ORVIK_LOG macros create it, after checking the level. A line whose
/// streaming threw is not sent.
class LogLine {
 public:
  LogLine(const Logger& logger, LogLevel level);
  ~LogLine();

  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& Stream() noexcept { return *stream_; }

 private:
  // Room for the library's log stream, built in place so a line costs no
  // allocation for the stream object itself.
  static constexpr std::size_t kStreamSize = 512;
  alignas(16) unsigned char storage_[kStreamSize];
  std::ostream* stream_;
  int uncaughtExceptions_;
};

}  // namespace CommonInternal

/// Writes one line through `logger` (any expression giving a const Logger&) at
/// `level` (a LogLevel, fatal to trace); the remaining arguments are streamed
/// pieces joined by <<. Nothing after the level is evaluated when the level is
/// disabled. A text holding line breaks goes out as one message per line.
#define ORVIK_LOG(logger, level, ...)                                                         \
  do {                                                                                        \
    const ::Logger& orvik_log_logger_ = (logger);                                             \
    const ::LogLevel orvik_log_level_ = (level);                                              \
    if (orvik_log_logger_.IsEnabled(orvik_log_level_)) {                                      \
      ::CommonInternal::LogLine(orvik_log_logger_, orvik_log_level_).Stream() << __VA_ARGS__; \
    }                                                                                         \
  } while (false)

#define ORVIK_LOG_FATAL(logger, ...) ORVIK_LOG(logger, ::LogLevel::kFatal, __VA_ARGS__)
#define ORVIK_LOG_CRITICAL(logger, ...) ORVIK_LOG(logger, ::LogLevel::kCritical, __VA_ARGS__)
#define ORVIK_LOG_ERROR(logger, ...) ORVIK_LOG(logger, ::LogLevel::kError, __VA_ARGS__)
#define ORVIK_LOG_WARNING(logger, ...) ORVIK_LOG(logger, ::LogLevel::kWarning, __VA_ARGS__)
#define ORVIK_LOG_NOTICE(logger, ...) ORVIK_LOG(logger, ::LogLevel::kNotice, __VA_ARGS__)
#define ORVIK_LOG_INFO(logger, ...) ORVIK_LOG(logger, ::LogLevel::kInfo, __VA_ARGS__)
#define ORVIK_LOG_DEBUG(logger, ...) ORVIK_LOG(logger, ::LogLevel::kDebug, __VA_ARGS__)
#define ORVIK_LOG_TRACE(logger, ...) ORVIK_LOG(logger, ::LogLevel::kTrace, __VA_ARGS__)
