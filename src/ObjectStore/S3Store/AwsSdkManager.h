// The client layer's process-wide life cycle, shared by every S3 and HTTP
// store: initialised by the first reference, shut down by the last, its log
// lines sent into the logger "AWS".
#pragma once

#include <cstdint>
#include <sstream>

#include "Compat/Utils/Logging/LogSystemInterface.h"
#include "Common/Logging/Logger.h"

class TcpProxyConfig;

namespace Aws {
namespace Client {
struct ClientConfiguration;
}
}  // namespace Aws

class AwsSdkManager {
 public:
  /// Takes one reference; the first one initialises the layer (and sets the
  /// environment variable AWS_DEFAULT_REGION to "us-east-1"). A failed first
  /// initialisation keeps its reference. Any thread; concurrent callers wait
  /// until the layer is fully set up.
  static void InitApi();
  /// Releases one reference; the last one shuts the layer down. Without a
  /// reference it does nothing.
  static void ShutdownApi();
};

/// The system's level (0 disabled to 8 trace) as the layer's: below debug
/// only fatal messages pass, debug lets warnings through, trace everything.
Aws::Utils::Logging::LogLevel ToAwsLogLevel(uint8_t level);
/// The layer's level as the system's: errors and warnings at debug, the
/// layer's detail at trace.
int FromAwsLogLevel(Aws::Utils::Logging::LogLevel level);

/// The bridge into the logger "AWS". Keeps no state but the logger and reads
/// its level on every call, so a level set at run time counts at once.
class AwsLogger : public Aws::Utils::Logging::LogSystemInterface {
 public:
  AwsLogger();
  ~AwsLogger() override;

  Aws::Utils::Logging::LogLevel GetLogLevel() const override;
  /// Formatted messages are dropped.
  void Log(Aws::Utils::Logging::LogLevel logLevel, const char* tag, const char* formatStr, ...) override;
  /// "<thread id> | <message>", each of its lines one message of "AWS".
  void LogStream(Aws::Utils::Logging::LogLevel logLevel, const char* tag,
                 const std::ostringstream& messageStream) override;
  void Flush() override;

 private:
  Logger logger_;
};

/// Copies the proxy into the client configuration; false (and nothing
/// changed) when the proxy names no host.
bool ApplyProxyToClientConfiguration(const TcpProxyConfig& proxy, Aws::Client::ClientConfiguration& configuration);
