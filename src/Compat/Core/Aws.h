// The process-wide set-up of the client layer: what InitAPI installs (the
// log system) and ShutdownAPI removes again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Compat/Utils/Logging/LogSystemInterface.h"

namespace Aws {

struct SDKOptions {
  struct LoggingOptions {
    /// Off installs no log system at all.
    Utils::Logging::LogLevel logLevel = Utils::Logging::LogLevel::Off;
    std::string defaultLogPrefix = "aws_sdk_";
    /// Makes the log system; unset, nothing is logged.
    std::function<std::shared_ptr<Utils::Logging::LogSystemInterface>()> logger_create_fn;
  };
  LoggingOptions loggingOptions;
};

/// Installs the log system the options name. Not reference counted: callers
/// pair each call with one ShutdownAPI and serialise them.
void InitAPI(const SDKOptions& options);
/// Removes the log system again.
void ShutdownAPI(const SDKOptions& options);

}  // namespace Aws
