// A container of setting values by key, as components receive their
// settings from the composition root.
#pragma once

#include <map>
#include <string>

#include <Poco/Dynamic/Var.h>

class Settings {
 public:
  virtual ~Settings() = default;
  /// A copy of the value under the key (exact string match), or the
  /// default when absent.
  virtual Poco::Dynamic::Var Get(const std::string& key, const Poco::Dynamic::Var& defaultValue) const = 0;
};

/// Settings in a map. Not synchronised.
class BasicSettings : public Settings {
 public:
  void Set(const std::string& key, const Poco::Dynamic::Var& value) { values_[key] = value; }
  Poco::Dynamic::Var Get(const std::string& key, const Poco::Dynamic::Var& defaultValue) const override {
    auto found = values_.find(key);
    return found == values_.end() ? defaultValue : found->second;
  }

 private:
  std::map<std::string, Poco::Dynamic::Var> values_;
};
