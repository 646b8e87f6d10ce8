// Keeps the log levels and the log format in the process configuration and
// applies them to the loggers.
//
// Settings:
//   logLevel            the root level, a level name (absent: "info")
//   logFormat           "default", "detailed" or a pattern (absent: "detailed")
//   logger.<name>       the level of one logger; "." in its dotted name is
//                       written "/", so DataCache.PageMapper is the key
//                       logger.DataCache/PageMapper
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"

/// Owned by the daemon; at start Apply runs before the file log opens, later
/// its control routes change single levels or the format. No lock of its own:
/// the owner serialises every call.
class LoggersConfiguration {
 public:
  /// The part of the layered process configuration that the loggers use. Keys
  /// are dotted paths; a key may hold a value and keys below it at once.
  class Settings {
   public:
    virtual ~Settings() = default;
    /// The value of `key`, or `default_value` when it has none.
    virtual std::string GetString(const std::string& key, const std::string& defaultValue) const = 0;
    virtual void SetString(const std::string& key, const std::string& value) = 0;
    /// Removes `key` and every key below it.
    virtual void Remove(const std::string& key) = 0;
    /// The names directly below `key` (the next dotted segment), in the
    /// configuration's order.
    virtual std::vector<std::string> Keys(const std::string& key) const = 0;
  };

  /// `info_loggers` are set to info whenever the root level is set; the
  /// `root_level_observer` gets the new level text whenever the stored root
  /// level changes. Lines are written through `owner`, which must outlive this
  /// object, like `settings`.
  LoggersConfiguration(std::shared_ptr<Settings> settings, std::vector<std::string>&& infoLoggers,
                       const Logger& owner, std::function<void(const std::string&)>&& rootLevelObserver);

  /// The level of a name, matched without regard to case. An unknown name is
  /// logged at error level and throws InvalidArgumentException carrying `text`.
  LogLevel ParseLogLevel(const std::string& text) const;

  /// Applies and stores the level of logger `name` and of every logger below it
  /// (the empty name is the root: every logger, then the info loggers at info).
  /// With `reset` the stored levels of the loggers below are removed. The name
  /// "Azure" sets the Azure library's level instead and stores nothing.
  /// Returns whether a logger of that name existed before the call.
  /// Throws as ParseLogLevel, with nothing changed.
  bool SetLogLevel(const std::string& levelText, const std::string& name, bool reset);

  /// Applies and stores the log format ("default" is stored as no setting).
  void SetLogFormat(const std::string& format);

  /// Applies the format, the root level and every per-logger setting. A bad
  /// per-logger setting is reported and removed; a bad root level throws.
  void Apply();

  const Logger& GetLogger() const { return owner_; }

 private:
  static constexpr const char* kLoggerPrefix = "logger";

  void StoreLogLevel(const std::string& levelText, const std::string& name, bool reset);
  void LoadLoggerLevel(const std::string& key);

  // Set in the constructor, then read-only. The caller serialises all calls.
  const Logger& owner_;
  const std::vector<std::string> infoLoggers_;
  const std::function<void(const std::string&)> rootLevelObserver_;
  const std::shared_ptr<Settings> settings_;
};
