/*
 * Fetches the whole settings group with one synchronous call and scans it in order, so a later
 * duplicate of the name is never looked at.
 */
#include "Audit/Stores/File/Helpers/AuditSwitch.h"

#include <string>

#include "Actors/ActorCall.h"
#include "ConfigManager/ConfigManagerBase.h"

bool AwaitIsFsEventsAuditEnabled(const ActorRef& configManager) {
  const Config::SettingList settings =
      SyncCall(0, configManager, &ConfigManagerBase::GetTargetSettings, std::string("Audit"));
  for (const Config::Setting& setting : settings) {
    if (setting.name == "FsEvents") {
      return setting.GetUInt32() != 0;
    }
  }
  return false;
}
