#include "ObjectStore/S3Store/AwsSdkManager.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "Common/Proxy/TcpProxyConfig.h"
#include "Common/ThreadAnnotations.h"
#include "Compat/Client/ClientConfiguration.h"
#include "Compat/Core/Aws.h"

namespace {

using AwsLogLevel = Aws::Utils::Logging::LogLevel;

struct SdkState {
  ThreadMutex mutex;
  uint64_t references GUARDED_BY(mutex) = 0;
  std::unique_ptr<Aws::SDKOptions> options GUARDED_BY(mutex);
};

SdkState& State() {
  static SdkState state;
  return state;
}

int CurrentLevel(const Logger& logger) {
  for (int level = static_cast<int>(::LogLevel::kTrace); level > 0; --level) {
    if (logger.IsEnabled(static_cast<::LogLevel>(level))) {
      return level;
    }
  }
  return 0;
}

}  // namespace

void AwsSdkManager::InitApi() {
  SdkState& state = State();
  ThreadMutexLock lock(state.mutex);
  if (++state.references != 1) {
    return;
  }
  state.options = std::make_unique<Aws::SDKOptions>();
  setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  auto logger = std::make_shared<AwsLogger>();
  state.options->loggingOptions.logLevel = logger->GetLogLevel();
  state.options->loggingOptions.logger_create_fn = [logger] { return logger; };
  Aws::InitAPI(*state.options);
}

void AwsSdkManager::ShutdownApi() {
  SdkState& state = State();
  ThreadMutexLock lock(state.mutex);
  if (state.references == 0) {
    return;
  }
  if (--state.references == 0) {
    Aws::ShutdownAPI(*state.options);
    state.options.reset();
  }
}

AwsLogLevel ToAwsLogLevel(uint8_t level) {
  switch (level) {
    case 0:
      return AwsLogLevel::Off;
    case 7:
      return AwsLogLevel::Warn;
    case 8:
      return AwsLogLevel::Trace;
    default:
      return AwsLogLevel::Fatal;
  }
}

int FromAwsLogLevel(AwsLogLevel level) {
  switch (static_cast<unsigned>(level)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
    case 3:
      return 7;
    case 4:
    case 5:
    case 6:
      return 8;
    default:
      return 1;
  }
}

AwsLogger::AwsLogger() : logger_("AWS") {}

AwsLogger::~AwsLogger() = default;

AwsLogLevel AwsLogger::GetLogLevel() const { return ToAwsLogLevel(static_cast<uint8_t>(CurrentLevel(logger_))); }

void AwsLogger::Log(AwsLogLevel /*logLevel*/, const char* /*tag*/, const char* /*formatStr*/, ...) {}

void AwsLogger::LogStream(AwsLogLevel logLevel, const char* /*tag*/, const std::ostringstream& messageStream) {
  if (static_cast<int>(GetLogLevel()) < static_cast<int>(logLevel)) {
    return;
  }
  const int level = FromAwsLogLevel(logLevel);
  if (level == 0 || CurrentLevel(logger_) < level) {
    return;
  }
  std::ostringstream text;
  text << std::this_thread::get_id() << " | " << messageStream.str();
  ORVIK_LOG(logger_, static_cast<::LogLevel>(level), text.str());
}

void AwsLogger::Flush() {}

bool ApplyProxyToClientConfiguration(const TcpProxyConfig& proxy, Aws::Client::ClientConfiguration& configuration) {
  if (proxy.host.empty()) {
    return false;
  }
  if (proxy.type == TcpProxyType::Http) {
    configuration.proxyScheme = Aws::Http::Scheme::HTTP;
  }
  // The URI keeps an IPv6 host in brackets; the configuration takes the bare
  // address.
  std::string host = proxy.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  configuration.proxyHost = host;
  configuration.proxyPort = proxy.port;
  configuration.proxyUserName = proxy.user;
  configuration.proxyPassword = proxy.password;
  return true;
}
