// Where the client layer's own log lines go: one process-wide log system,
// installed by InitAPI from the factory its options carry.
#pragma once

#include <memory>
#include <sstream>

namespace Aws {
namespace Utils {
namespace Logging {

enum class LogLevel : int { Off = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

/// Called from any thread (request threads, the HTTP client's thread):
/// implementations keep no unguarded state.
class LogSystemInterface {
 public:
  virtual ~LogSystemInterface() = default;
  /// Messages above this level are not built.
  virtual LogLevel GetLogLevel() const = 0;
  /// A printf-style message.
  virtual void Log(LogLevel logLevel, const char* tag, const char* formatStr, ...) = 0;
  virtual void LogStream(LogLevel logLevel, const char* tag, const std::ostringstream& messageStream) = 0;
  virtual void Flush() = 0;
};

/// Installs `logSystem` as the process's log system (replacing any other).
void InitializeAWSLogging(const std::shared_ptr<LogSystemInterface>& logSystem);
/// Removes it; lines logged afterwards go nowhere.
void ShutdownAWSLogging();
/// The installed log system; null when none is.
std::shared_ptr<LogSystemInterface> GetLogSystem();

}  // namespace Logging
}  // namespace Utils
}  // namespace Aws

/// Streams one line into the installed log system when it takes `level`; the
/// pieces are built only then.
#define ORVIK_AWS_LOGSTREAM(level, tag, ...)                                                                \
  do {                                                                                                      \
    const auto orvik_aws_log_level_ = (level);                                                              \
    const std::shared_ptr<::Aws::Utils::Logging::LogSystemInterface> orvik_aws_log_system_ =                \
        ::Aws::Utils::Logging::GetLogSystem();                                                              \
    if (orvik_aws_log_system_ != nullptr &&                                                                 \
        static_cast<int>(orvik_aws_log_system_->GetLogLevel()) >= static_cast<int>(orvik_aws_log_level_)) { \
      std::ostringstream orvik_aws_log_stream_;                                                             \
      orvik_aws_log_stream_ << __VA_ARGS__;                                                                 \
      orvik_aws_log_system_->LogStream(orvik_aws_log_level_, (tag), orvik_aws_log_stream_);                 \
    }                                                                                                       \
  } while (false)
