// The stage interface through which changed settings reach the stages that
// follow them.
#pragma once

#include "ConfigManager/Settings/Fwd.h"

/// Told the settings that changed, in the order the configuration lists
/// them. An implementer applies what it follows and hands the same list on
/// to the next observer below it. Called on the store's actor; throws what
/// reading a setting throws.
class StageConfigObserver {
 public:
  virtual ~StageConfigObserver() = default;
  virtual void Reconfigure(const Config::SettingList& settings) = 0;
};
