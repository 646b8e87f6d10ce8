#include "Compat/Core/Aws.h"

namespace Aws {

void InitAPI(const SDKOptions& options) {
  if (options.loggingOptions.logLevel != Utils::Logging::LogLevel::Off && options.loggingOptions.logger_create_fn) {
    Utils::Logging::InitializeAWSLogging(options.loggingOptions.logger_create_fn());
  }
}

void ShutdownAPI(const SDKOptions& /*options*/) { Utils::Logging::ShutdownAWSLogging(); }

}  // namespace Aws
