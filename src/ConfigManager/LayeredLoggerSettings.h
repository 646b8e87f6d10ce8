// The loggers' settings kept in the process's layered configuration: the
// "logLevel" and "logFormat" keys and the "logger" view of per-logger levels,
// as the daemon's defaults, command line and configuration file give them.
#pragma once

#include <string>
#include <vector>

#include "Common/LoggersConfiguration.h"

namespace Poco::Util {
class AbstractConfiguration;
}

/// LoggersConfiguration::Settings over a Poco configuration (normally the
/// process's LayeredConfiguration). Keys are the configuration's own dotted
/// keys. The file layer of a JSON configuration nests objects: a key that
/// holds only deeper keys (an object, or a map key with nothing of its own)
/// reads as the empty text rather than as the text of the object, so a
/// logger entry written as a nested object is seen as a bad level. Values are
/// read raw (no ${...} expansion).
///
/// Writing and removal go where the configuration puts them: for a layered
/// one, its writeable layer of highest priority (the daemon's configuration
/// file layer), from which removal takes the key and every key below it.
/// Lower layers (built-in defaults, the caller's dictionary) keep theirs, so a
/// removed key they also hold still reads from them.
/// Keeps a reference on the configuration for its own life. No lock of its
/// own: LoggersConfiguration's owner serialises the calls.
class LayeredLoggerSettings : public LoggersConfiguration::Settings {
 public:
  explicit LayeredLoggerSettings(Poco::Util::AbstractConfiguration& configuration);
  ~LayeredLoggerSettings() override;

  LayeredLoggerSettings(const LayeredLoggerSettings&) = delete;
  LayeredLoggerSettings& operator=(const LayeredLoggerSettings&) = delete;

  std::string GetString(const std::string& key, const std::string& defaultValue) const override;
  void SetString(const std::string& key, const std::string& value) override;
  void Remove(const std::string& key) override;
  std::vector<std::string> Keys(const std::string& key) const override;

 private:
  // Set in the constructor, then read-only (the configuration's content is
  // not). Holds one reference of the configuration's own count, taken in the
  // constructor and given back in the destructor.
  Poco::Util::AbstractConfiguration* const configuration_;
};
