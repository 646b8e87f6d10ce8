#include "ConfigManager/LayeredLoggerSettings.h"

#include <Poco/Util/AbstractConfiguration.h>

LayeredLoggerSettings::LayeredLoggerSettings(Poco::Util::AbstractConfiguration& configuration)
    : configuration_(&configuration) {
  configuration_->duplicate();
}

LayeredLoggerSettings::~LayeredLoggerSettings() { configuration_->release(); }

std::string LayeredLoggerSettings::GetString(const std::string& key, const std::string& defaultValue) const {
  const bool hasValue = configuration_->hasProperty(key);
  const std::string value = hasValue ? configuration_->getRawString(key) : std::string();
  if (!Keys(key).empty() && (!hasValue || value.starts_with('{'))) {
    // A JSON layer answers for an object with the object's text; the key
    // holds no value of its own.
    return std::string();
  }
  return hasValue ? value : defaultValue;
}

void LayeredLoggerSettings::SetString(const std::string& key, const std::string& value) {
  configuration_->setString(key, value);
}

void LayeredLoggerSettings::Remove(const std::string& key) { configuration_->remove(key); }

std::vector<std::string> LayeredLoggerSettings::Keys(const std::string& key) const {
  Poco::Util::AbstractConfiguration::Keys keys;
  configuration_->keys(key, keys);
  return keys;
}
