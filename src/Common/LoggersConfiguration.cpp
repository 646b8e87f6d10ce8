#include "Common/LoggersConfiguration.h"

#include <algorithm>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/AzureLogLevel.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/Utf8.h"

namespace {

constexpr const char* kLogLevelKey = "logLevel";
constexpr const char* kLogFormatKey = "logFormat";
constexpr const char* kAzureLoggerName = "Azure";

std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

}  // namespace

LoggersConfiguration::LoggersConfiguration(std::shared_ptr<Settings> settings,
                                           std::vector<std::string>&& infoLoggers, const Logger& owner,
                                           std::function<void(const std::string&)>&& rootLevelObserver)
    : owner_(owner),
      infoLoggers_(std::move(infoLoggers)),
      rootLevelObserver_(std::move(rootLevelObserver)),
      settings_(std::move(settings)) {}

LogLevel LoggersConfiguration::ParseLogLevel(const std::string& text) const {
  const int level = LogLevelFromName(Utf8ToLower(text));
  if (level >= 0) {
    return static_cast<LogLevel>(level);
  }
  ORVIK_LOG_ERROR(owner_, "Invalid log level: " << text);
  ORVIK_THROW(InvalidArgumentException("Invalid argument"), text);
}

bool LoggersConfiguration::SetLogLevel(const std::string& levelText, const std::string& name, bool reset) {
  const LogLevel level = ParseLogLevel(levelText);
  if (name == kAzureLoggerName) {
    SetAzureLogLevel(level);
    return true;
  }
  const bool existed = !Poco::Logger::has(name).isNull();
  const Logger logger(name);  // creates the library logger, warns about "/"
  StoreLogLevel(levelText, name, reset);
  // Reaches the logger and every existing logger whose name continues with
  // ".": the empty name reaches all of them.
  Poco::Logger::setLevel(name, static_cast<int>(level));
  ORVIK_LOG_NOTICE(owner_, "'" << (name.empty() ? "root" : name) << "' log level set to: " << levelText << " ("
                               << static_cast<int>(level) << ")");
  if (name.empty()) {
    for (const auto& infoLogger : infoLoggers_) {
      // Created when missing, so loggers made below it later inherit info
      // rather than the root level.
      Poco::Logger::get(infoLogger);
      Poco::Logger::setLevel(infoLogger, static_cast<int>(LogLevel::kInfo));
    }
  }
  return existed;
}

void LoggersConfiguration::StoreLogLevel(const std::string& levelText, const std::string& name, bool reset) {
  if (name.empty() && settings_->GetString(kLogLevelKey, "") != levelText) {
    settings_->SetString(kLogLevelKey, levelText);
    rootLevelObserver_(levelText);
  }
  const std::string key = Replaced(name, '.', '/');
  const std::string prefix = std::string(kLoggerPrefix) + ".";
  if (!key.empty() && settings_->GetString(prefix + key, "") != levelText) {
    settings_->SetString(prefix + key, levelText);
  }
  if (!reset) {
    return;
  }
  for (const auto& stored : settings_->Keys(kLoggerPrefix)) {
    const bool below = key.empty() ? !stored.empty()
                                   : stored.size() >= key.size() + 2 && stored.compare(0, key.size(), key) == 0 &&
                                         stored[key.size()] == '/';
    if (below) {
      settings_->Remove(prefix + stored);
    }
  }
}

void LoggersConfiguration::SetLogFormat(const std::string& format) {
  const std::string stored = settings_->GetString(kLogFormatKey, "detailed");
  if (format == "default") {
    settings_->Remove(kLogFormatKey);
  } else if (format != stored) {
    settings_->SetString(kLogFormatKey, format);
  }
  ORVIK_LOG_DEBUG(owner_, "Setting log format to: " << format);
  LoggingSystem::Instance().SetFormat(format);
}

void LoggersConfiguration::Apply() {
  SetLogFormat(settings_->GetString(kLogFormatKey, "detailed"));
  SetLogLevel(settings_->GetString(kLogLevelKey, "info"), "", false);
  for (const auto& key : settings_->Keys(kLoggerPrefix)) {
    LoadLoggerLevel(key);
  }
}

void LoggersConfiguration::LoadLoggerLevel(const std::string& key) {
  const std::string setting = std::string(kLoggerPrefix) + "." + key;
  try {
    const std::string levelText = settings_->GetString(setting, "");
    ParseLogLevel(levelText);
    SetLogLevel(levelText, Replaced(key, '/', '.'), false);
    return;
  } catch (const Poco::Exception& e) {
    ORVIK_LOG_ERROR(owner_, "Failed to load configuration for key '" << key << "': " << e.displayText());
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(owner_, "Failed to load configuration for key '" << key << "': " << e.what());
  }
  settings_->Remove(setting);
  ORVIK_LOG_NOTICE(owner_, "Successfully removed bad configuration for logger: " << key);
}
