// A configuration manager that serves a stage's start and reconfiguration:
// observers register for a target and read that target's settings or single
// settings of it (either way a stage asks for one), which the test replaces
// in the shared record. Every other operation is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "ConfigManager/Settings/Setting.h"
#include "UnservedConfigManager.h"

/// Shared by the manager actor and the test thread.
class TargetSettings {
 public:
  /// Replaces the settings every target answers.
  void Set(Config::SettingList settings) {
    ThreadMutexLock lock(mutex_);
    settings_ = std::move(settings);
  }
  /// Adds a setting unless the record holds one of its target and name.
  void AddMissing(const Config::Setting& setting) {
    ThreadMutexLock lock(mutex_);
    if (!FindLocked(setting.target, setting.name)) {
      settings_.push_back(setting);
    }
  }
  /// "observer:target" per registration, in arrival order.
  std::vector<std::string> Registrations() {
    ThreadMutexLock lock(mutex_);
    return registrations_;
  }
  /// How many times a target's settings were read.
  int Reads() {
    ThreadMutexLock lock(mutex_);
    return reads_;
  }

  Config::SettingList Register(const std::string& observer, const std::string& target) {
    ThreadMutexLock lock(mutex_);
    registrations_.push_back(observer + ":" + target);
    return OfLocked(target);
  }
  Config::SettingList Read(const std::string& target) {
    ThreadMutexLock lock(mutex_);
    ++reads_;
    return OfLocked(target);
  }
  /// One setting, whatever the scope asked for; not counted in Reads.
  std::optional<Config::Setting> Find(const std::string& target, const std::string& name) {
    ThreadMutexLock lock(mutex_);
    return FindLocked(target, name);
  }

 private:
  std::optional<Config::Setting> FindLocked(const std::string& target, const std::string& name) const
      REQUIRES(mutex_) {
    for (const Config::Setting& setting : settings_) {
      if (setting.target == target && setting.name == name) {
        return setting;
      }
    }
    return std::nullopt;
  }
  Config::SettingList OfLocked(const std::string& target) const REQUIRES(mutex_) {
    Config::SettingList found;
    for (const Config::Setting& setting : settings_) {
      if (setting.target == target) {
        found.push_back(setting);
      }
    }
    return found;
  }

  ThreadMutex mutex_;
  Config::SettingList settings_ GUARDED_BY(mutex_);
  std::vector<std::string> registrations_ GUARDED_BY(mutex_);
  int reads_ GUARDED_BY(mutex_) = 0;
};

class TargetSettingsManager : public UnservedConfigManager {
 public:
  explicit TargetSettingsManager(std::shared_ptr<TargetSettings> settings) : settings_(std::move(settings)) {}

  Config::SettingList RegisterObserver(const std::string& observer, const std::string& target) override {
    return settings_->Register(observer, target);
  }
  /// A configurable registers under its own name, its target.
  Config::SettingList RegisterActor(const std::string& name) override { return settings_->Register(name, name); }
  Config::SettingList GetTargetSettings(const std::string& target) override { return settings_->Read(target); }
  /// One setting the record holds; one it does not hold is refused, as the
  /// reader of a setting no test gives keeps its default.
  Config::Setting GetTargetSetting(const std::string& target, const std::string& name) override {
    std::optional<Config::Setting> found = settings_->Find(target, name);
    if (!found) {
      return UnservedConfigManager::GetTargetSetting(target, name);
    }
    return std::move(*found);
  }
  bool GetSetting(const std::string& target, const std::string& name, GetSettingScope /*scope*/,
                  Config::Setting* out) override {
    std::optional<Config::Setting> found = settings_->Find(target, name);
    if (!found) {
      return false;
    }
    *out = std::move(*found);
    return true;
  }

 private:
  std::shared_ptr<TargetSettings> settings_;
};
